// A simulation file's JSON objects read field by field, and the one way a
// fault of the file is told: "FIELD: REASON", FIELD the path of the value
// ("scanners[0].faults[1].ms"). The file's reader (sim_config.cpp) and the
// fault table (sim_faults.cpp) read with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/quoted_text.h"

namespace pelk::sim::file {

using json = nlohmann::json;

// The first fault found in a file; ends the reading at once.
struct FileFault {
  std::string text;
};

// Throws the FileFault "field: reason".
[[noreturn]] void Fail(const std::string &field, const std::string &reason);

// A name or value from the file as a fault message shows it: control
// characters (which a JSON string may hold escaped) written as escapes, so
// that the message stays one line (platform/quoted_text.h).
using text::Printable;
using text::Quoted;

// Paths of values: "object.name", "array[index]".
std::string Member(const std::string &object, std::string_view name);
std::string Element(const std::string &array, std::size_t index);

// One JSON object of the file, its fields read by name.
class Fields {
 public:
  Fields(const json &value, std::string path, const std::vector<const char *> &known)
      : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) Fail(path_.empty() ? "top level" : path_, "must be a JSON object");
    // A misspelt field would otherwise be ignored without a word.
    for (const auto &item : value_.items()) {
      bool isKnown = false;
      for (const char *name : known) isKnown = isKnown || item.key() == name;
      if (!isKnown) Fail(Member(path_, item.key()), "unknown field");
    }
  }

  bool Has(const char *name) const { return value_.contains(name); }
  std::string Field(const char *name) const { return Member(path_, name); }

  const json &Get(const char *name) const {
    if (!Has(name)) Fail(Field(name), "missing");
    return value_.at(name);
  }

  // A JSON integer or a "0x" hex string, at most max.
  std::uint64_t Number(const char *name, std::uint64_t max) const;
  // The same, fallback when the field is absent.
  std::uint64_t Number(const char *name, std::uint64_t max, std::uint64_t fallback) const {
    return Has(name) ? Number(name, max) : fallback;
  }

  bool Flag(const char *name, bool fallback) const {
    if (!Has(name)) return fallback;
    const json &value = value_.at(name);
    if (!value.is_boolean()) Fail(Field(name), "must be true or false");
    return value.get<bool>();
  }

  std::string Text(const char *name) const {
    const json &value = Get(name);
    if (!value.is_string()) Fail(Field(name), "must be a string");
    return value.get<std::string>();
  }

  // One of the given words; the reason lists them. A field without a
  // fallback (nullptr) is required.
  std::string Choice(const char *name, std::initializer_list<const char *> words, const char *fallback) const {
    std::string listed;
    std::size_t i = 0;
    for (const char *word : words) {
      listed += i == 0 ? "" : (i + 1 == words.size() ? " or " : ", ");
      listed += Quoted(word);
      ++i;
    }
    if (!Has(name) && fallback != nullptr) return fallback;
    const json &value = Get(name);
    if (!value.is_string()) Fail(Field(name), "must be " + listed);
    const std::string text = value.get<std::string>();
    for (const char *word : words)
      if (text == word) return text;
    Fail(Field(name), "must be " + listed + ", not " + Quoted(text));
  }

  // The elements of an array field, each with its path; none when absent.
  template <typename Each>
  void ForEach(const char *name, Each each) const {
    if (!Has(name)) return;
    const json &value = value_.at(name);
    if (!value.is_array()) Fail(Field(name), "must be an array");
    for (std::size_t i = 0; i < value.size(); ++i) each(value[i], Element(Field(name), i));
  }

 private:
  const json &value_;
  std::string path_;
};

// A field of exactly 4 characters.
std::array<std::uint8_t, 4> FourCharacters(const Fields &fields, const char *name);

}  // namespace pelk::sim::file
