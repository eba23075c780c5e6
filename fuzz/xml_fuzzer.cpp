// XML loading and the queries the helper runs on what a client sends: the
// control message fields and the action document's paths, with the
// zero-based cmdArg predicates the action factory builds.
//
// Input: the document text as UTF-8 (decoded as the channel decodes a
// payload, so up to the first NUL).
//
// Checked: a loaded document has a root element; hasNodes, getNodeText and
// selectNodeList agree about whether a query matches; every cmdArg index
// below the count of a single cmdArgs list has text and the index at the
// count matches nothing; the document serialises, the serialised text loads
// again and answers every query as the original did.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "fuzz/fuzz_support.h"
#include "util/text.h"
#include "xml/xml_document.h"

using fuzz_support::describe;

namespace {

const wchar_t* const kQueries[] = {
    messages::kMsgIdPath,
    messages::kTokenPath,
    messages::kPidPath,
    messages::kPipeNamePath,
    L"/action/actionType",
    L"/action/actionArgs/execPath",
    L"/action/actionArgs/waitForFinish",
    L"/action/actionArgs/cmdArgs",
    L"/action/actionArgs/cmdArgs/cmdArg",
};
constexpr wchar_t kCmdArgsQuery[] = L"/action/actionArgs/cmdArgs";
constexpr wchar_t kCmdArgQuery[] = L"/action/actionArgs/cmdArgs/cmdArg";
// More would only repeat the same predicate with a larger number.
constexpr int32_t kMaxIndexedArgs = 64;

struct Answer {
  bool found = false;
  std::wstring text;
  int32_t count = 0;
};

Answer ask(const XmlDocumentPtr& doc, const std::wstring& query) {
  Answer answer;
  const bool has = hasNodes(doc, query);
  answer.found = getNodeText(doc, query, answer.text);
  const XmlNodeListPtr list = selectNodeList(doc, query, &answer.count);
  FUZZ_REQUIRE(has == answer.found, "hasNodes and getNodeText disagree", describe(query));
  FUZZ_REQUIRE(static_cast<bool>(list) == answer.found, "selectNodeList and getNodeText disagree",
               describe(query));
  FUZZ_REQUIRE(answer.found ? answer.count > 0 : answer.count == 0, "selectNodeList count",
               describe(query) + " count " + std::to_string(answer.count));
  return answer;
}

// Every answer the helper could get from the document, in a fixed order.
std::vector<Answer> askAll(const XmlDocumentPtr& doc) {
  std::vector<Answer> answers;
  for (const wchar_t* query : kQueries)
    answers.push_back(ask(doc, query));

  int32_t lists = 0;
  selectNodeList(doc, kCmdArgsQuery, &lists);
  int32_t count = 0;
  selectNodeList(doc, kCmdArgQuery, &count);
  const int32_t asked = count < kMaxIndexedArgs ? count : kMaxIndexedArgs;
  for (int32_t i = 0; i <= asked; ++i) {
    const std::wstring query = kCmdArgQuery + (L"[" + std::to_wstring(i) + L"]");
    answers.push_back(ask(doc, query));
    if (i == count)
      FUZZ_REQUIRE(!answers.back().found, "a cmdArg beyond the count", describe(query));
    else if (lists == 1)
      FUZZ_REQUIRE(answers.back().found, "a cmdArg below the count has no text", describe(query));
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  util::fromUtf8(std::string(reinterpret_cast<const char*>(data), size), text);

  XmlDocumentPtr doc;
  if (!loadXmlFromString(text, doc)) {
    FUZZ_REQUIRE(!doc, "a failed load set the document");
    return 0;
  }
  XmlElementPtr root;
  FUZZ_REQUIRE(getDocumentElement(doc, root), "a loaded document without a root element");
  getAttributeMap(doc, root);
  std::wstring firstChild;
  getFirstChildXml(doc, root, firstChild);

  const std::vector<Answer> answers = askAll(doc);

  std::wstring serialised;
  FUZZ_REQUIRE(getNodeXml(doc, serialised), "a loaded document does not serialise");
  XmlDocumentPtr again;
  FUZZ_REQUIRE(loadXmlFromString(serialised, again), "the serialised document does not load",
               describe(serialised));
  const std::vector<Answer> answersAgain = askAll(again);
  FUZZ_REQUIRE(answers.size() == answersAgain.size(), "the reloaded document has other cmdArgs",
               describe(serialised));
  for (size_t i = 0; i < answers.size(); ++i) {
    FUZZ_REQUIRE(answers[i].found == answersAgain[i].found &&
                     answers[i].text == answersAgain[i].text &&
                     answers[i].count == answersAgain[i].count,
                 "the reloaded document answers a query differently",
                 "answer " + std::to_string(i) + ": " + describe(answers[i].text) + " then " +
                     describe(answersAgain[i].text) + " in " + describe(serialised));
  }
  return 0;
}
