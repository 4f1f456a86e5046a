// sheets.h: one table file (csv, tsv, txt, xls, xlsx, xlsm, xlsb, ods) read into sheets of cells for the
// data workspace, and the decompressed-size check that guards every ZIP-based workbook.
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data/cells/numbers.h"
#include "zip/zip.h"

namespace velmoran::data::cells {

// Files above this are refused before they are read: 512 MiB, exactly that still read.
inline constexpr std::uint64_t kMaxSpreadsheetBytes = 512ull * 1024 * 1024;
// All entries of a ZIP-based workbook together may inflate to this much.
inline constexpr std::uint64_t kZipBudget = 2ull * 1024 * 1024 * 1024;

// Blocks while it reads. Delimited text gives exactly one sheet of Text cells; a workbook at least one
// sheet that holds something. The error is a sentence for the user.
Result<std::vector<Sheet>> read_spreadsheet(const std::filesystem::path& path);

// Delimited text already decoded to UTF-8, split into one sheet (the delimiter is chosen from the text).
Sheet split_delimited(std::string text, std::string name);
// The bytes of a delimited file as UTF-8: UTF-16 by its byte-order mark, UTF-8, else Windows-1252.
std::string decode_delimited(std::string bytes);

// Inflates every entry into nothing, by index, against kZipBudget; passes what is not a ZIP archive.
Result<void> check_zip_size(const zip::Archive& archive);
Result<void> check_zip_size(std::string_view bytes);
Result<void> check_zip_size(const std::filesystem::path& path);

}  // namespace velmoran::data::cells
