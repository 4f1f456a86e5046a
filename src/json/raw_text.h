// raw_text.h: JSON text that is written as it stands: a value another writer produced already, passed on
// without being read again (a list filtered element by element, say). Only written, never read.
#pragma once
#include <string>

#include "json/record.h"

namespace velmoran::json {

struct RawText {
    std::string text;
};

namespace detail {
template <>
struct Codec<RawText> {
    static void write(Sink& out, const RawText& value) { out.put(value.text); }
};
}  // namespace detail

}  // namespace velmoran::json
