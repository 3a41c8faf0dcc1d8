// Shared pieces of the fuzz targets.
//
// The client's readers take their input from the exchange, the price feed and
// the maker's service over HTTP. The targets feed them through a loopback
// server in the same process, so every byte goes the whole way: libcurl, the
// JSON parser and the reader, exactly as in the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Makes a fresh temporary folder the current directory, so the program's
// relative "data" folder lands there. Called once from LLVMFuzzerInitialize,
// which runs before libFuzzer opens its inputs: give those as absolute paths.
// The folder is removed when the target exits normally.
void UseTemporaryDataFolder();

// Empties the data folder (damaged-file copies and the like pile up otherwise).
void ClearDataFolder();

// Writes `text` to `path` (relative to the current directory), creating the
// data folder when needed.
void WriteFile(const std::string& path, const std::string& text);

// "http://127.0.0.1:<port>" of the loopback server, started on first use.
std::string LoopbackUrl();

// The answer to requests whose path (without the query) starts with
// `path_prefix`; the longest matching prefix wins. Unmatched paths get 404.
void SetAnswer(const std::string& path_prefix, int status, const std::string& body);
void ClearAnswers();

// The fuzzer's bytes split at NUL bytes (which no JSON text holds) into at
// most `parts` pieces; missing pieces are empty.
std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t parts);

}  // namespace fuzz
