// Query text shared by both targets. Callers write zero-based index
// predicates, as MSXML's default query language has them; XPath 1.0 counts
// from one. Pure functions, callable from any thread.
#ifndef KESTREL_XML_XML_QUERY_H_
#define KESTREL_XML_XML_QUERY_H_

#include <string>

namespace xml_internal {

// Rewrites every predicate that holds only a decimal index ("[0]", "[ 12 ]")
// to the next number ("[1]", "[ 13 ]"). Brackets inside string literals and
// predicates holding anything else stay as they are.
std::wstring toXPathIndexes(const std::wstring& query);

// The part of a string the DOM sees: everything before the first NUL.
std::wstring upToNul(const std::wstring& text);

// The text without the blanks (space, tab, line feed, carriage return) at
// its ends: how a node's text reads on both targets, as MSXML's text
// property gives it.
std::wstring trimBlanks(const std::wstring& text);

}  // namespace xml_internal

#endif  // KESTREL_XML_XML_QUERY_H_
