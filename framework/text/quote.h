// Quoting of texts inside error and log texts: double quotes around the text,
// with quotes, backslashes and unprintable bytes escaped, so that a name with
// blanks or control characters stays readable and unambiguous.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qel::text {

// "text" with \" \\ \n \t ... and \xNN escapes.
std::string Quote(std::string_view text);

}  // namespace qel::text
