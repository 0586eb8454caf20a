// Small files of the data tree: whole-file binary load and store, the first
// line of a text file, and the replace-in-one-step write that every identity
// file goes through. Paths are logical ("/tolvane/dev/sn"); see platform/tqpath.h.
//
// Errors, as everywhere in the frame: 0, or a negative SCPI error number
// (frame/scpi_errors.h); -1 only where a function says so: the file-level
// helpers below answer -1 like the system calls they wrap, and the callers
// that report to a client turn it into a SCPI number.
#pragma once

#include <cstddef>

// Reads exactly n bytes from the start of a file. 0, or -200 when the file
// cannot be opened or holds fewer than n bytes.
int device_config_loadBinary(const char* path, void* buffer, size_t n);

// Writes the n bytes as the whole file (through device_config_replaceFile).
// 0, or -200 when the file cannot be written completely; the old file then
// stays as it was.
int device_config_storeBinary(const char* path, const void* buffer, size_t n);

// Replaces a file of the data file system by n bytes. Opens the write bracket
// (tqstuffWriteTq), writes a temporary file beside the target, renames it into
// place only after it was written and flushed completely, and closes the
// bracket. 0, or -1 when anything fails: the target is then unchanged (a
// power cut or a full flash never leaves a half-written identity file).
int device_config_replaceFile(const char* path, const void* data, size_t n);

// The replace without the write bracket, for a caller that holds the write
// switch of the target's file system already: writes a temporary file beside
// path and renames it into place only after it was written and flushed
// completely. 0, or -1 with the target unchanged.
int device_config_writeFileAtomically(const char* path, const void* data, size_t n);

// Reads the first line of a text file into buffer: at most size - 1
// characters, a line feed that ends them removed. The length of the text
// (0 for an empty line), or -1 when the file cannot be opened, nothing can be
// read or size is 0 (buffer then holds an empty text when size > 0).
int device_config_readFirstLine(const char* path, char* buffer, size_t size);
