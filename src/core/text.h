// Terms in messages: a term is any byte string (a bytes token is taken as it
// is), so an error message shows it as text only when it is valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quorvex {

bool valid_utf8(std::string_view s);

// The term's text when it is valid UTF-8, otherwise its bytes escaped.
std::string printable_term(std::string_view term);

}  // namespace quorvex
