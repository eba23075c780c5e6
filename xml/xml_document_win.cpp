// MSXML implementation of the XML layer. Queries run in the class's default
// selection language (XSL Patterns), which counts index predicates from 0.
//
// MSXML 3.0 resolves external entities and DTDs by default. The text we
// parse comes from another process and we run elevated, so before every
// load externals are switched off and DTDs prohibited; a document that
// cannot be loaded with those settings is not loaded at all.
#include "xml/xml_document.h"
#include "xml/xml_query.h"

#include "util/path.h"
#include "xml/com_support_win.h"

#include <vector>

namespace xml_internal {

struct DocumentObject {
  ComPtr<IXMLDOMDocument2> document;
};
struct NodeObject {
  ComPtr<IXMLDOMNode> node;
};
struct ElementObject {
  ComPtr<IXMLDOMElement> element;
};
struct NodeListObject {
  ComPtr<IXMLDOMNodeList> list;
};

}  // namespace xml_internal

using xml_internal::ComPtr;
using xml_internal::DocumentObject;
using xml_internal::ElementObject;
using xml_internal::NodeListObject;
using xml_internal::NodeObject;
using xml_internal::ScopedBstr;
using xml_internal::ScopedVariant;

namespace {

// MinGW's libuuid has no IID_IXMLDOMDocument2.
const IID kIidXmlDomDocument2 = {0x2933bf95,
                                 0x7b36,
                                 0x11d2,
                                 {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
// The version-independent DOMDocument class; the file loader creates this
// one directly, the string loader goes through the ProgID.
const CLSID kClsidDomDocument = {0xf6d90f11,
                                 0x9c73,
                                 0x11d3,
                                 {0xb3, 0x2e, 0x00, 0xc0, 0x4f, 0x99, 0x0b, 0xb4}};
const wchar_t kDocumentProgId[] = L"MSXML2.DOMDocument.3.0";

template <typename T>
ComPtr<T> share(T* p) {
  return ComPtr<T>::share(p);
}

ComPtr<IXMLDOMDocument2> createDocument(const CLSID& clsid) {
  ComPtr<IUnknown> unknown;
  ComPtr<IXMLDOMDocument2> document;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.receiveVoid())) ||
      !unknown.valid() || FAILED(OleRun(unknown.get())) ||
      FAILED(unknown.get()->QueryInterface(kIidXmlDomDocument2, document.receiveVoid()))) {
    document.reset();
  }
  return document;
}

// Synchronous, and nothing outside the text itself is ever fetched.
bool prepareForLoad(IXMLDOMDocument2* document) {
  ScopedBstr prohibitDtd;
  ScopedVariant on;
  on.setBool(true);
  return SUCCEEDED(document->put_async(VARIANT_FALSE)) &&
         SUCCEEDED(document->put_resolveExternals(VARIANT_FALSE)) &&
         prohibitDtd.assign(L"ProhibitDTD") &&
         SUCCEEDED(document->setProperty(prohibitDtd.get(), on.get()));
}

XmlDocumentPtr wrapDocument(ComPtr<IXMLDOMDocument2> document) {
  auto object = std::make_shared<DocumentObject>();
  object->document = std::move(document);
  return XmlDocumentPtr(std::move(object));
}

XmlElementPtr wrapElement(ComPtr<IXMLDOMElement> element) {
  auto object = std::make_shared<ElementObject>();
  object->element = std::move(element);
  return XmlElementPtr(std::move(object));
}

std::shared_ptr<NodeObject> makeNode(IXMLDOMNode* node) {
  auto object = std::make_shared<NodeObject>();
  object->node = share(node);
  return object;
}

// The query's matches; false on a DOM error.
bool runQuery(const XmlNodePtr& context,
              const std::wstring& query,
              ComPtr<IXMLDOMNodeList>& list,
              long& length) {
  ScopedBstr pattern;
  if (!context || !pattern.assign(query))
    return false;
  ComPtr<IXMLDOMNodeList> matches;
  long count = 0;
  if (FAILED(context.object()->node.get()->selectNodes(pattern.get(), matches.receive())) ||
      !matches.valid() || FAILED(matches.get()->get_length(&count))) {
    return false;
  }
  list = std::move(matches);
  length = count;
  return true;
}

// A node's own value: the text of a text, CDATA, comment or processing
// instruction node, an attribute's value; empty for a node without one.
bool nodeValue(IXMLDOMNode* node, std::wstring& value) {
  ScopedVariant variant;
  if (FAILED(node->get_nodeValue(variant.receive())))
    return false;
  const BSTR text = V_VT(&variant.get()) == VT_BSTR ? V_BSTR(&variant.get()) : nullptr;
  value = text == nullptr ? std::wstring() : std::wstring(text);
  return true;
}

// The text of a node as both targets read it, before the blanks at its
// ends are trimmed. An element or a document gives its text and CDATA
// descendants in document order, each as it was sent, leaving out text
// nodes that are only blanks (those MSXML drops when white space is not
// preserved); any other node gives its own value. Read from the nodes'
// values, not from the text property, which MSXML 3.0 documents as also
// collapsing runs of inner white space, and which Wine's MSXML does not.
// Depth-first through a stack of our own, so a deep document cannot
// exhaust the thread's stack.
bool readableText(IXMLDOMNode* node, std::wstring& text) {
  DOMNodeType type = NODE_INVALID;
  if (FAILED(node->get_nodeType(&type)))
    return false;
  if (type != NODE_ELEMENT && type != NODE_DOCUMENT && type != NODE_DOCUMENT_FRAGMENT)
    return nodeValue(node, text);
  std::wstring out;
  std::vector<ComPtr<IXMLDOMNode>> ancestors;
  ComPtr<IXMLDOMNode> current;
  if (FAILED(node->get_firstChild(current.receive())))
    return false;
  for (;;) {
    // Past the last child: on with the parent's next sibling.
    while (!current.valid()) {
      if (ancestors.empty()) {
        text.swap(out);
        return true;
      }
      ComPtr<IXMLDOMNode> parent = std::move(ancestors.back());
      ancestors.pop_back();
      if (FAILED(parent.get()->get_nextSibling(current.receive())))
        return false;
    }
    DOMNodeType kind = NODE_INVALID;
    if (FAILED(current.get()->get_nodeType(&kind)))
      return false;
    if (kind == NODE_TEXT || kind == NODE_CDATA_SECTION) {
      std::wstring value;
      if (!nodeValue(current.get(), value))
        return false;
      if (kind == NODE_CDATA_SECTION || !xml_internal::trimBlanks(value).empty())
        out += value;
    }
    ComPtr<IXMLDOMNode> next;
    if (kind == NODE_ELEMENT) {
      if (FAILED(current.get()->get_firstChild(next.receive())))
        return false;
      if (next.valid()) {
        ancestors.push_back(std::move(current));
        current = std::move(next);
        continue;
      }
    }
    if (FAILED(current.get()->get_nextSibling(next.receive())))
      return false;
    current = std::move(next);
  }
}

bool nodeXml(IXMLDOMNode* node, std::wstring& text) {
  ScopedBstr xml;
  if (FAILED(node->get_xml(xml.receive())))
    return false;
  text = xml.text();
  return true;
}

}  // namespace

XmlNodePtr::XmlNodePtr(const XmlDocumentPtr& document)
    : XmlHandle(document ? makeNode(document.object()->document.get()) : nullptr) {}

XmlNodePtr::XmlNodePtr(const XmlElementPtr& element)
    : XmlHandle(element ? makeNode(element.object()->element.get()) : nullptr) {}

bool loadXmlFromString(const std::wstring& xml, XmlDocumentPtr& doc) {
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(kDocumentProgId, &clsid)))
    return false;
  ComPtr<IXMLDOMDocument2> document = createDocument(clsid);
  ScopedBstr text;
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (!document.valid() || !prepareForLoad(document.get()) || !text.assign(xml) ||
      FAILED(document.get()->loadXML(text.get(), &loaded)) || loaded != VARIANT_TRUE) {
    return false;
  }
  doc = wrapDocument(std::move(document));
  return true;
}

bool loadXmlFromFile(const std::wstring& path, XmlDocumentPtr& doc) {
  if (!util::fileExists(path))
    return false;
  ComPtr<IXMLDOMDocument2> document = createDocument(kClsidDomDocument);
  ScopedVariant source;
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (!document.valid() || !prepareForLoad(document.get()) || !source.setString(path) ||
      FAILED(document.get()->load(source.get(), &loaded)) || loaded != VARIANT_TRUE) {
    return false;
  }
  doc = wrapDocument(std::move(document));
  return true;
}

bool getDocumentElement(const XmlDocumentPtr& doc, XmlElementPtr& element) {
  if (!doc)
    return false;
  ComPtr<IXMLDOMElement> root;
  if (FAILED(doc.object()->document.get()->get_documentElement(root.receive())) || !root.valid())
    return false;
  element = wrapElement(std::move(root));
  return true;
}

bool hasNodes(const XmlNodePtr& context, const std::wstring& query) {
  ComPtr<IXMLDOMNodeList> list;
  long length = 0;
  return runQuery(context, query, list, length) && length != 0;
}

bool getNodeText(const XmlNodePtr& context, const std::wstring& query, std::wstring& text) {
  ComPtr<IXMLDOMNodeList> list;
  long length = 0;
  if (!runQuery(context, query, list, length) || length == 0)
    return false;
  ComPtr<IXMLDOMNode> first;
  std::wstring value;
  if (FAILED(list.get()->get_item(0, first.receive())) || !first.valid() ||
      !readableText(first.get(), value)) {
    return false;
  }
  text = xml_internal::trimBlanks(value);
  return true;
}

XmlNodeListPtr selectNodeList(const XmlNodePtr& context,
                              const std::wstring& query,
                              int32_t* count) {
  ComPtr<IXMLDOMNodeList> list;
  long length = 0;
  if (!runQuery(context, query, list, length) || length == 0)
    return XmlNodeListPtr();
  auto object = std::make_shared<NodeListObject>();
  object->list = std::move(list);
  if (count != nullptr)
    *count = static_cast<int32_t>(length);
  return XmlNodeListPtr(std::move(object));
}

XmlElementPtr getListElement(const XmlDocumentPtr& doc, XmlNodeListPtr list, int32_t index) {
  if (!doc || !list)
    return XmlElementPtr();
  ComPtr<IXMLDOMNode> item;
  ComPtr<IXMLDOMElement> element;
  // A node that is not an element answers E_NOINTERFACE: no element, no
  // error.
  if (FAILED(list.object()->list.get()->get_item(index, item.receive())) || !item.valid() ||
      FAILED(item.get()->QueryInterface(IID_IXMLDOMElement, element.receiveVoid())) ||
      !element.valid()) {
    return XmlElementPtr();
  }
  return wrapElement(std::move(element));
}

std::map<std::wstring, std::wstring> getAttributeMap(const XmlDocumentPtr& doc, XmlNodePtr node) {
  std::map<std::wstring, std::wstring> attributes;
  if (!doc || !node)
    return attributes;
  ComPtr<IXMLDOMNamedNodeMap> collection;
  long length = 0;
  // Nodes without attributes (a document, a text) answer S_FALSE and null.
  if (FAILED(node.object()->node.get()->get_attributes(collection.receive())) ||
      !collection.valid() || FAILED(collection.get()->get_length(&length))) {
    return attributes;
  }
  for (long i = 0; i < length; ++i) {
    ComPtr<IXMLDOMNode> item;
    ScopedBstr name;
    ScopedVariant value;
    if (FAILED(collection.get()->get_item(i, item.receive())) || !item.valid() ||
        FAILED(item.get()->get_nodeName(name.receive())) || name.get() == nullptr ||
        FAILED(item.get()->get_nodeValue(value.receive())) || V_VT(&value.get()) != VT_BSTR) {
      break;
    }
    const BSTR text = V_BSTR(&value.get());
    attributes.emplace(name.text(), text == nullptr ? std::wstring() : std::wstring(text));
  }
  return attributes;
}

bool appendTextElement(const XmlDocumentPtr& doc,
                       const std::wstring& name,
                       const std::wstring& value,
                       XmlNodePtr parent,
                       XmlElementPtr* created) {
  if (!doc || !parent)
    return false;
  // The text property rather than nodeTypedValue: for an element without a
  // data type both set its text in MSXML, but Wine's nodeTypedValue reads
  // entity references out of the value and loses text after a stray "&".
  ScopedVariant type;
  type.setInt(NODE_ELEMENT);
  ScopedBstr elementName;
  ScopedBstr namespaceUri;
  ScopedBstr text;
  ComPtr<IXMLDOMNode> node;
  ComPtr<IXMLDOMNode> appended;
  if (!elementName.assign(name) || !namespaceUri.assign(L"") || !text.assign(value) ||
      FAILED(doc.object()->document.get()->createNode(type.get(), elementName.get(),
                                                      namespaceUri.get(), node.receive())) ||
      !node.valid() || FAILED(node.get()->put_text(text.get())) ||
      FAILED(parent.object()->node.get()->appendChild(node.get(), appended.receive()))) {
    return false;
  }
  if (created != nullptr) {
    ComPtr<IXMLDOMElement> element;
    if (FAILED(node.get()->QueryInterface(IID_IXMLDOMElement, element.receiveVoid())) ||
        !element.valid()) {
      return false;
    }
    *created = wrapElement(std::move(element));
  }
  return true;
}

bool setElementAttribute(const XmlDocumentPtr& doc,
                         XmlElementPtr element,
                         const std::wstring& name,
                         const std::wstring& value) {
  ScopedBstr attributeName;
  ScopedVariant attributeValue;
  return doc && element && attributeName.assign(name) && attributeValue.setString(value) &&
         SUCCEEDED(element.object()->element.get()->setAttribute(attributeName.get(),
                                                                 attributeValue.get()));
}

bool getNodeXml(const XmlNodePtr& node, std::wstring& text) {
  return node && nodeXml(node.object()->node.get(), text);
}

bool getFirstChildXml(const XmlDocumentPtr& doc, XmlNodePtr node, std::wstring& text) {
  if (!doc || !node)
    return false;
  VARIANT_BOOL hasChildren = VARIANT_FALSE;
  ComPtr<IXMLDOMNode> child;
  if (FAILED(node.object()->node.get()->hasChildNodes(&hasChildren)) ||
      hasChildren != VARIANT_TRUE ||
      FAILED(node.object()->node.get()->get_firstChild(child.receive())) || !child.valid()) {
    return false;
  }
  return nodeXml(child.get(), text);
}

bool saveXmlToFile(const XmlDocumentPtr& doc, const std::wstring& path) {
  ScopedVariant target;
  return doc && target.setString(path) &&
         SUCCEEDED(doc.object()->document.get()->save(target.get()));
}
