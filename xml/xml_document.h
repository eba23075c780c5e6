// The XML layer: stateless helper operations over the platform's DOM
// (MSXML "MSXML2.DOMDocument.3.0" through COM on Windows, libxml2 on Linux).
//
// Main thread only. On Windows every call runs inside a COM apartment
// (ComApartment) and every handle must be gone before that apartment ends.
// Nothing logs and nothing is thrown except std::bad_alloc: a failure is a
// false result, an empty handle or an empty map, and an out argument is only
// written on success. Strings handed to the DOM are taken up to their first
// NUL. Queries use absolute child paths with zero-based index predicates
// ("/action/actionArgs/cmdArgs/cmdArg[1]" is the second cmdArg) on both
// targets.
//
// The text parsed here comes from another process and we run elevated, so a
// load never reads anything outside the text (no external entity or DTD, no
// network) and entity expansion stays bounded. A document with a document
// type declaration is refused: by MSXML once DTDs are prohibited, and by the
// Linux build's own check (Wine's MSXML loads one but still reads nothing
// external).
#ifndef KESTREL_XML_XML_DOCUMENT_H_
#define KESTREL_XML_XML_DOCUMENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace xml_internal {
// Defined by each platform's implementation only.
struct DocumentObject;
struct NodeObject;
struct ElementObject;
struct NodeListObject;
}  // namespace xml_internal

// A handle holds one shared reference on a DOM object, or nothing. Copying
// adds a reference, destroying or overwriting releases one; nodes, elements
// and lists keep their document alive.
template <typename Object>
class XmlHandle {
 public:
  XmlHandle() = default;
  // Used by the layer's own sources, the only place the object types are
  // complete.
  explicit XmlHandle(std::shared_ptr<Object> object) : object_(std::move(object)) {}

  explicit operator bool() const { return object_ != nullptr; }
  bool empty() const { return object_ == nullptr; }
  void reset() { object_.reset(); }
  Object* object() const { return object_.get(); }

 private:
  std::shared_ptr<Object> object_;
};

class XmlDocumentPtr : public XmlHandle<xml_internal::DocumentObject> {
 public:
  using XmlHandle::XmlHandle;
};

class XmlElementPtr : public XmlHandle<xml_internal::ElementObject> {
 public:
  using XmlHandle::XmlHandle;
};

class XmlNodeListPtr : public XmlHandle<xml_internal::NodeListObject> {
 public:
  using XmlHandle::XmlHandle;
};

class XmlNodePtr : public XmlHandle<xml_internal::NodeObject> {
 public:
  using XmlHandle::XmlHandle;
  XmlNodePtr() = default;
  // A document and an element are nodes too, so either may be passed where a
  // node is asked for. An empty handle gives an empty node.
  XmlNodePtr(const XmlDocumentPtr& document);  // NOLINT(google-explicit-constructor)
  XmlNodePtr(const XmlElementPtr& element);    // NOLINT(google-explicit-constructor)
};

// Parse into a new document; on failure doc keeps its previous value.
bool loadXmlFromString(const std::wstring& xml, XmlDocumentPtr& doc);
bool loadXmlFromFile(const std::wstring& path, XmlDocumentPtr& doc);

bool getDocumentElement(const XmlDocumentPtr& doc, XmlElementPtr& element);

// True when the query matches at least one node.
bool hasNodes(const XmlNodePtr& context, const std::wstring& query);
// Text of the first match in document order: an element's text and CDATA
// descendants (text nodes of blanks only between elements left out), or
// another node's value, with the blanks at its ends removed and the white
// space inside kept as sent, on both targets.
bool getNodeText(const XmlNodePtr& context, const std::wstring& query, std::wstring& text);
// Empty when nothing matches; count is only written when a list is returned.
XmlNodeListPtr selectNodeList(const XmlNodePtr& context,
                              const std::wstring& query,
                              int32_t* count = nullptr);
// Empty when the item is missing or is not an element.
XmlElementPtr getListElement(const XmlDocumentPtr& doc, XmlNodeListPtr list, int32_t index);
// Attribute names to values; on a failure part way, the pairs read so far.
std::map<std::wstring, std::wstring> getAttributeMap(const XmlDocumentPtr& doc, XmlNodePtr node);

// Appends <name>value</name> as the last child of parent.
bool appendTextElement(const XmlDocumentPtr& doc,
                       const std::wstring& name,
                       const std::wstring& value,
                       XmlNodePtr parent,
                       XmlElementPtr* created = nullptr);
bool setElementAttribute(const XmlDocumentPtr& doc,
                         XmlElementPtr element,
                         const std::wstring& name,
                         const std::wstring& value);

// Serialised XML of a node or a whole document. The form (XML declaration,
// indentation, line ends) is the platform's; only the structure is shared.
bool getNodeXml(const XmlNodePtr& node, std::wstring& text);
// Serialised XML of node's first child; false when it has no children.
bool getFirstChildXml(const XmlDocumentPtr& doc, XmlNodePtr node, std::wstring& text);
bool saveXmlToFile(const XmlDocumentPtr& doc, const std::wstring& path);

#endif  // KESTREL_XML_XML_DOCUMENT_H_
