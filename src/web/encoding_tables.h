// encoding_tables.h: the labels and index tables of the character-set decoder, generated when the
// program is built from the Encoding Standard's reference data (scripts/gen-encoding-tables). Entries
// that the standard leaves empty are 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/encoding.h"

namespace velmoran::web::tables {

struct Label {
    std::string_view label;
    Encoding encoding;
};
extern const Label kLabels[];  // sorted by label
extern const std::size_t kLabelCount;

// The 128 code points of bytes 0x80 to 0xFF of a single-byte encoding; nullptr for the others.
const char16_t* single_byte_index(Encoding encoding);

extern const std::uint16_t kJis0208[11280];
extern const std::uint16_t kJis0212[8836];
extern const std::uint16_t kEucKr[23940];
extern const std::uint16_t kGb18030[23940];
extern const std::uint32_t kBig5[19782];
extern const std::uint32_t kGb18030RangePointers[207];
extern const std::uint32_t kGb18030RangeCodePoints[207];

}  // namespace velmoran::web::tables
