// Lists kept as one line of text ("a,b,c"): settings values, format lists, typed addresses.
//
// Owns nothing; pure functions, callable from any thread.
#ifndef VELMORA_TEXT_TEXT_LIST_H
#define VELMORA_TEXT_TEXT_LIST_H

#include <string>
#include <string_view>
#include <vector>

// The pieces of text between any of the separator characters, in order; empty pieces (",,",
// a separator at either end) are left out.
std::vector<std::string> split_list(std::string_view text, std::string_view separators = ",");
// The pieces with separator between them.
std::string join_list(const std::vector<std::string> &pieces, std::string_view separator = ",");

#endif
