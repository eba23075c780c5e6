// What the XML test needs spelled per platform.
#ifndef KESTREL_XML_XML_TEST_PLATFORM_H_
#define KESTREL_XML_XML_TEST_PLATFORM_H_

#include <string>

namespace xml_test {

// An absolute file name as a file URL: "file:///tmp/y" for "/tmp/y";
// "file:///C:/x/y" for "C:\x\y".
std::wstring fileUrl(const std::wstring& path);

}  // namespace xml_test

#endif  // KESTREL_XML_XML_TEST_PLATFORM_H_
