#!/usr/bin/env python3
# The kernel's ELF image from its bzImage: Debian's amd64 kernel carries it
# as one xz stream. Booted directly (PVH entry), it skips the decompressor,
# which is slow under TCG.
import lzma
import sys

src, dst = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
at = data.find(b'\xfd7zXZ\x00')
if at < 0:
    sys.exit(f'{src}: no xz stream')
image = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
if image[:4] != b'\x7fELF':
    sys.exit(f'{src}: the xz stream is not an ELF image')
open(dst, 'wb').write(image)
