// libxml2 implementation of the XML layer. Queries are XPath 1.0 after the
// zero-based index predicates have been moved to one-based ones.
//
// Parsing is locked down because the text comes from another process and we
// run as root: no entity substitution, no DTD loading, no network, and the
// default entity-amplification limits. On top of that a document type
// declaration stops the parse, as MSXML does once DTDs are prohibited, so a
// hostile internal subset is never even read.
#include "xml/xml_document.h"

#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "util/fd_io_posix.h"
#include "util/path.h"
#include "util/scoped_fd.h"
#include "util/text.h"
#include "xml/xml_query.h"

namespace xml_internal {

using DocumentOwner = std::shared_ptr<xmlDoc>;

template <typename T, void (*Free)(T*)>
struct LibxmlDeleter {
  void operator()(T* p) const {
    if (p != nullptr)
      Free(p);
  }
};

using ParserContextPtr =
    std::unique_ptr<xmlParserCtxt, LibxmlDeleter<xmlParserCtxt, xmlFreeParserCtxt>>;
using XPathContextPtr =
    std::unique_ptr<xmlXPathContext, LibxmlDeleter<xmlXPathContext, xmlXPathFreeContext>>;
using XPathObjectPtr =
    std::unique_ptr<xmlXPathObject, LibxmlDeleter<xmlXPathObject, xmlXPathFreeObject>>;
using BufferPtr = std::unique_ptr<xmlBuffer, LibxmlDeleter<xmlBuffer, xmlBufferFree>>;
using NodePtr = std::unique_ptr<xmlNode, LibxmlDeleter<xmlNode, xmlFreeNode>>;

struct SaveContextDeleter {
  void operator()(xmlSaveCtxt* p) const {
    if (p != nullptr)
      xmlSaveClose(p);
  }
};
using SaveContextPtr = std::unique_ptr<xmlSaveCtxt, SaveContextDeleter>;

// Nodes are plain pointers into the tree; the layer never removes a node, so
// each stays valid for as long as the document it came from, which the
// handle keeps alive.
struct DocumentObject {
  DocumentOwner document;
};
struct NodeObject {
  DocumentOwner document;
  xmlNode* node;
};
struct ElementObject {
  DocumentOwner document;
  xmlNode* node;
};
struct NodeListObject {
  DocumentOwner document;  // declared first: outlives the result
  XPathObjectPtr result;
};

}  // namespace xml_internal

using xml_internal::DocumentObject;
using xml_internal::DocumentOwner;
using xml_internal::ElementObject;
using xml_internal::NodeListObject;
using xml_internal::NodeObject;

namespace {

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

const xmlChar* asXmlChar(const std::string& s) {
  return reinterpret_cast<const xmlChar*>(s.c_str());
}

// The DOM's view of a string: up to the first NUL, in UTF-8.
bool toDomText(const std::wstring& text, std::string& out) {
  return util::toUtf8(xml_internal::upToNul(text), out);
}

void refuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  parser->wellFormed = 0;
  xmlStopParser(parser);
}

void ignoreXPathError(void*, xmlError*) {}

// MSXML's queries match an unprefixed name against the name as written, so
// "/msg/msgId" finds <msg xmlns="urn:x"><msgId/></msg>; an XPath name test
// would not. Elements of a default namespace are therefore read as in no
// namespace. Their xmlns declaration stays, so the text written back is the
// same; prefixed elements keep their namespace, and no query names them.
void readDefaultNamespaceAsNone(xmlNode* root) {
  xmlNode* node = root;
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE && node->ns != nullptr && node->ns->prefix == nullptr)
      node->ns = nullptr;
    if (node->children != nullptr && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node != root && node->next == nullptr)
      node = node->parent;
    node = (node == nullptr || node == root) ? nullptr : node->next;
  }
}

bool isXmlBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isAllBlank(const xmlChar* text) {
  for (; text != nullptr && *text != 0; ++text) {
    if (!isXmlBlank(static_cast<char>(*text)))
      return false;
  }
  return true;
}

// The text of a node and its descendants as MSXML's DOM keeps it (white
// space not preserved): a text node that is only white space does not
// count. getNodeText then removes the blanks at both ends.
std::string readableText(xmlNode* node) {
  std::string text;
  if (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE) {
    // Document order, descending into elements only.
    xmlNode* current = node->children;
    while (current != nullptr) {
      const bool isText = current->type == XML_TEXT_NODE;
      if ((isText || current->type == XML_CDATA_SECTION_NODE) && current->content != nullptr &&
          !(isText && isAllBlank(current->content))) {
        text += reinterpret_cast<const char*>(current->content);
      }
      if (current->type == XML_ELEMENT_NODE && current->children != nullptr) {
        current = current->children;
        continue;
      }
      while (current != nullptr && current != node && current->next == nullptr)
        current = current->parent;
      current = (current == nullptr || current == node) ? nullptr : current->next;
    }
  } else {
    // An attribute or a text node: its whole value.
    xmlChar* content = xmlNodeGetContent(node);
    if (content != nullptr) {
      text = reinterpret_cast<const char*>(content);
      xmlFree(content);
    }
  }
  return text;
}

DocumentOwner parse(const std::string& bytes, const char* encoding, int options) {
  if (bytes.size() > static_cast<size_t>(INT_MAX))
    return nullptr;
  xml_internal::ParserContextPtr parser(xmlNewParserCtxt());
  if (!parser || parser->sax == nullptr)
    return nullptr;
  parser->sax->internalSubset = refuseDocumentType;
  xmlDoc* raw = xmlCtxtReadMemory(parser.get(), bytes.data(), static_cast<int>(bytes.size()),
                                  nullptr, encoding, options);
  if (raw == nullptr)
    return nullptr;
  DocumentOwner document(raw, xmlFreeDoc);
  // libxml2 only marks a namespace error (an undeclared prefix) as such;
  // MSXML refuses the document, and so do we.
  if (!parser->wellFormed || !parser->nsWellFormed || xmlDocGetRootElement(raw) == nullptr ||
      raw->intSubset != nullptr || raw->extSubset != nullptr) {
    return nullptr;
  }
  readDefaultNamespaceAsNone(xmlDocGetRootElement(raw));
  return document;
}

XmlDocumentPtr wrapDocument(DocumentOwner document) {
  auto object = std::make_shared<DocumentObject>();
  object->document = std::move(document);
  return XmlDocumentPtr(std::move(object));
}

std::shared_ptr<NodeObject> makeNode(const DocumentOwner& document, xmlNode* node) {
  auto object = std::make_shared<NodeObject>();
  object->document = document;
  object->node = node;
  return object;
}

XmlElementPtr wrapElement(const DocumentOwner& document, xmlNode* node) {
  auto object = std::make_shared<ElementObject>();
  object->document = document;
  object->node = node;
  return XmlElementPtr(std::move(object));
}

// Runs query on the context node. The result is always a node set (possibly
// empty); anything else the expression yields counts as a failure.
xml_internal::XPathObjectPtr evaluate(const XmlNodePtr& context, const std::wstring& query) {
  if (!context)
    return nullptr;
  std::string expression;
  if (!toDomText(xml_internal::toXPathIndexes(query), expression))
    return nullptr;
  const NodeObject& node = *context.object();
  xml_internal::XPathContextPtr xpath(xmlXPathNewContext(node.document.get()));
  if (!xpath)
    return nullptr;
  xpath->node = node.node;
  xpath->error = ignoreXPathError;
  xml_internal::XPathObjectPtr result(xmlXPathEval(asXmlChar(expression), xpath.get()));
  if (!result || result->type != XPATH_NODESET)
    return nullptr;
  if (result->nodesetval != nullptr)
    xmlXPathNodeSetSort(result->nodesetval);
  return result;
}

int nodeCount(const xmlXPathObject& result) {
  return result.nodesetval == nullptr ? 0 : result.nodesetval->nodeNr;
}

bool serialise(xmlNode* node, int options, std::string& out) {
  xml_internal::BufferPtr buffer(xmlBufferCreate());
  if (!buffer)
    return false;
  xml_internal::SaveContextPtr save(xmlSaveToBuffer(buffer.get(), "UTF-8", options));
  if (!save)
    return false;
  const long written = node->type == XML_DOCUMENT_NODE
                           ? xmlSaveDoc(save.get(), reinterpret_cast<xmlDoc*>(node))
                           : xmlSaveTree(save.get(), node);
  // Closing flushes what is still buffered; only then is the text complete.
  if (xmlSaveClose(save.release()) < 0 || written < 0)
    return false;
  out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
             static_cast<size_t>(xmlBufferLength(buffer.get())));
  // An attribute is written as it appears in a start tag, after a blank.
  if (node->type == XML_ATTRIBUTE_NODE && !out.empty() && out[0] == ' ')
    out.erase(0, 1);
  return true;
}

bool serialiseWide(xmlNode* node, std::wstring& text) {
  std::string utf8;
  std::wstring wide;
  if (!serialise(node, XML_SAVE_NO_DECL, utf8) || !util::fromUtf8(utf8, wide))
    return false;
  text.swap(wide);
  return true;
}

bool isName(const std::string& name) {
  // No prefixes: the layer creates nothing in a namespace, and an unbound
  // prefix would make the serialised text unreadable.
  return xmlValidateNCName(asXmlChar(name), 0) == 0 && name != "xmlns";
}

// Descriptors are close-on-exec: a program we start must not inherit them.
bool readFile(const std::wstring& path, std::string& bytes) {
  std::string native;
  if (!util::toUtf8(path, native))
    return false;
  util::ScopedFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return false;
  std::string data;
  if (!util::readAll(fd.get(), data))
    return false;
  bytes.swap(data);
  return true;
}

bool writeFile(const std::wstring& path, const std::string& bytes) {
  std::string native;
  if (!util::toUtf8(path, native))
    return false;
  util::ScopedFd fd(::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid())
    return false;
  if (!util::writeAll(fd.get(), bytes.data(), bytes.size()))
    return false;
  return ::close(fd.release()) == 0;
}

}  // namespace

XmlNodePtr::XmlNodePtr(const XmlDocumentPtr& document)
    : XmlHandle(document ? makeNode(document.object()->document,
                                    reinterpret_cast<xmlNode*>(document.object()->document.get()))
                         : nullptr) {}

XmlNodePtr::XmlNodePtr(const XmlElementPtr& element)
    : XmlHandle(element ? makeNode(element.object()->document, element.object()->node) : nullptr) {}

bool loadXmlFromString(const std::wstring& xml, XmlDocumentPtr& doc) {
  std::string bytes;
  if (!toDomText(xml, bytes))
    return false;
  // The text is already Unicode; an encoding named in its declaration says
  // nothing about these bytes.
  DocumentOwner document = parse(bytes, "UTF-8", kParseOptions | XML_PARSE_IGNORE_ENC);
  if (!document)
    return false;
  doc = wrapDocument(std::move(document));
  return true;
}

bool loadXmlFromFile(const std::wstring& path, XmlDocumentPtr& doc) {
  if (!util::fileExists(path))
    return false;
  // Read here rather than by libxml2 so that the parser has no location to
  // resolve anything against and the descriptor is close-on-exec.
  std::string bytes;
  if (!readFile(path, bytes))
    return false;
  DocumentOwner document = parse(bytes, nullptr, kParseOptions);
  if (!document)
    return false;
  doc = wrapDocument(std::move(document));
  return true;
}

bool getDocumentElement(const XmlDocumentPtr& doc, XmlElementPtr& element) {
  if (!doc)
    return false;
  const DocumentOwner& document = doc.object()->document;
  xmlNode* root = xmlDocGetRootElement(document.get());
  if (root == nullptr)
    return false;
  element = wrapElement(document, root);
  return true;
}

bool hasNodes(const XmlNodePtr& context, const std::wstring& query) {
  xml_internal::XPathObjectPtr result = evaluate(context, query);
  return result && nodeCount(*result) > 0;
}

bool getNodeText(const XmlNodePtr& context, const std::wstring& query, std::wstring& text) {
  xml_internal::XPathObjectPtr result = evaluate(context, query);
  if (!result || nodeCount(*result) == 0)
    return false;
  std::wstring wide;
  if (!util::fromUtf8(readableText(result->nodesetval->nodeTab[0]), wide))
    return false;
  text = xml_internal::trimBlanks(wide);
  return true;
}

XmlNodeListPtr selectNodeList(const XmlNodePtr& context,
                              const std::wstring& query,
                              int32_t* count) {
  xml_internal::XPathObjectPtr result = evaluate(context, query);
  if (!result || nodeCount(*result) == 0)
    return XmlNodeListPtr();
  const int32_t length = nodeCount(*result);
  auto object = std::make_shared<NodeListObject>();
  object->document = context.object()->document;
  object->result = std::move(result);
  if (count != nullptr)
    *count = length;
  return XmlNodeListPtr(std::move(object));
}

XmlElementPtr getListElement(const XmlDocumentPtr& doc, XmlNodeListPtr list, int32_t index) {
  if (!doc || !list)
    return XmlElementPtr();
  const NodeListObject& object = *list.object();
  if (index < 0 || index >= nodeCount(*object.result))
    return XmlElementPtr();
  xmlNode* node = object.result->nodesetval->nodeTab[index];
  if (node->type != XML_ELEMENT_NODE)
    return XmlElementPtr();
  return wrapElement(object.document, node);
}

std::map<std::wstring, std::wstring> getAttributeMap(const XmlDocumentPtr& doc, XmlNodePtr node) {
  std::map<std::wstring, std::wstring> attributes;
  if (!doc || !node || node.object()->node->type != XML_ELEMENT_NODE)
    return attributes;
  xmlNode* element = node.object()->node;
  // MSXML lists namespace declarations among the attributes.
  for (xmlNs* ns = element->nsDef; ns != nullptr; ns = ns->next) {
    std::string name = "xmlns";
    if (ns->prefix != nullptr)
      name += ":" + std::string(reinterpret_cast<const char*>(ns->prefix));
    std::wstring wideName, wideValue;
    if (!util::fromUtf8(name, wideName) ||
        (ns->href != nullptr &&
         !util::fromUtf8(reinterpret_cast<const char*>(ns->href), wideValue))) {
      return attributes;
    }
    attributes.emplace(std::move(wideName), std::move(wideValue));
  }
  for (xmlAttr* attribute = element->properties; attribute != nullptr;
       attribute = attribute->next) {
    std::string name = reinterpret_cast<const char*>(attribute->name);
    if (attribute->ns != nullptr && attribute->ns->prefix != nullptr)
      name = reinterpret_cast<const char*>(attribute->ns->prefix) + (":" + name);
    xml_internal::BufferPtr value(xmlBufferCreate());
    if (!value || xmlNodeBufGetContent(value.get(), reinterpret_cast<xmlNode*>(attribute)) != 0)
      return attributes;
    std::wstring wideName, wideValue;
    if (!util::fromUtf8(name, wideName) ||
        !util::fromUtf8(std::string(reinterpret_cast<const char*>(xmlBufferContent(value.get())),
                                    static_cast<size_t>(xmlBufferLength(value.get()))),
                        wideValue)) {
      return attributes;
    }
    attributes.emplace(std::move(wideName), std::move(wideValue));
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
  const NodeObject& target = *parent.object();
  // Loaded documents always have their root already, and a document takes
  // only one; of the other nodes only an element takes children.
  std::string utf8Name, utf8Value;
  if (target.node->type != XML_ELEMENT_NODE || !toDomText(name, utf8Name) || !isName(utf8Name) ||
      !toDomText(value, utf8Value)) {
    return false;
  }
  // Made in the parent's own document so that the node shares its
  // dictionary and is freed with it.
  xmlDoc* owner = target.document.get();
  xml_internal::NodePtr element(xmlNewDocNode(owner, nullptr, asXmlChar(utf8Name), nullptr));
  if (!element)
    return false;
  if (!utf8Value.empty()) {
    // Plain text: unlike xmlNodeSetContent, no entity references are read
    // out of the value.
    xml_internal::NodePtr text(
        xmlNewDocTextLen(owner, asXmlChar(utf8Value), static_cast<int>(utf8Value.size())));
    if (!text || xmlAddChild(element.get(), text.get()) == nullptr)
      return false;
    text.release();
  }
  if (xmlAddChild(target.node, element.get()) == nullptr)
    return false;
  xmlNode* appended = element.release();
  if (created != nullptr)
    *created = wrapElement(target.document, appended);
  return true;
}

bool setElementAttribute(const XmlDocumentPtr& doc,
                         XmlElementPtr element,
                         const std::wstring& name,
                         const std::wstring& value) {
  if (!doc || !element)
    return false;
  std::string utf8Name, utf8Value;
  if (!toDomText(name, utf8Name) || !isName(utf8Name) || !toDomText(value, utf8Value))
    return false;
  // xmlSetProp stores the value as plain text.
  return xmlSetProp(element.object()->node, asXmlChar(utf8Name), asXmlChar(utf8Value)) != nullptr;
}

bool getNodeXml(const XmlNodePtr& node, std::wstring& text) {
  return node && serialiseWide(node.object()->node, text);
}

bool getFirstChildXml(const XmlDocumentPtr& doc, XmlNodePtr node, std::wstring& text) {
  if (!doc || !node)
    return false;
  xmlNode* self = node.object()->node;
  // Attributes keep their value as children too, but those are not child
  // nodes in the DOM's sense.
  if (self->type == XML_ATTRIBUTE_NODE || self->type == XML_NAMESPACE_DECL ||
      self->children == nullptr) {
    return false;
  }
  return serialiseWide(self->children, text);
}

bool saveXmlToFile(const XmlDocumentPtr& doc, const std::wstring& path) {
  if (!doc)
    return false;
  std::string bytes;
  return serialise(reinterpret_cast<xmlNode*>(doc.object()->document.get()), 0, bytes) &&
         writeFile(path, bytes);
}
