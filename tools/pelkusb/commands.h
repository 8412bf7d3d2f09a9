// The pelkusb command line: its subcommands and options, run to an exit code.
#pragma once

#include <cstdint>
#include <functional>

namespace pelkusb {

// Parses argv, runs the subcommand, reports any failure as one line on
// stderr, and returns the exit code (see ExitCode in text.h).
int RunTool(int argc, char **argv);

// Runs body and returns its exit code; a failure it throws is reported as
// one line on stderr and answered with its exit code (EXIT_MEMORY when an
// allocation failed).
int RunReported(const std::function<int()> &body);

// Memory transfers go in pieces that end on multiples of this size, each
// piece one library call, so that a progress bar moves on long transfers.
constexpr std::uint32_t MEMORY_PIECE_SIZE = 256 * 1024;

// Calls piece(address, offset, size) for each piece of [address, address +
// length), in order; the range must not run past 0xFFFFFFFF.
void ForEachPiece(std::uint32_t address, std::uint64_t length,
                  const std::function<void(std::uint32_t, std::uint64_t, std::uint32_t)> &piece);

}  // namespace pelkusb
