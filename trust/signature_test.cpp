#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"
#include "util/process_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/watchdog.h"
#include "trust/code_signature.h"
#include "trust/process_verification.h"
#include "trust/signature_test_platform.h"
#include "util/path.h"

namespace {

using signature_test::kVerifierChecksRootAndUsage;
using testing_support::builtProgram;
using testing_support::ChildProcess;
using testing_support::errorEntry;
using testing_support::LogCapture;
using testing_support::LogEntries;
using testing_support::LogEntry;
using testing_support::programName;
using testing_support::ScopedTempDir;
using testing_support::signedProbe;
using testing_support::testPkiRoot;
using testing_support::Watchdog;

const std::wstring kSeparator = L"{|}";
const std::wstring kPublisher = L"Norvale Systems Rorezididizu";
const std::wstring kIntermediate = L"VeriSign Class 3 Code Signing 2010 CA";
const std::wstring kRoot = L"VeriSign Class 3 Public Primary Certification Authority - G5";
const std::wstring kExpected = kExpectedPublisherChain;

// Each logged by the check at ERROR (code_signature.cpp,
// process_verification.cpp).
const LogEntry kMismatch =
    errorEntry(L"Kestrel Helper: Process certificate didnt match to Norvale certificate!");
const LogEntry kNoHandle = errorEntry(L"Kestrel Helper: couldnt get handle of sender process");
const LogEntry kValidationFailed = errorEntry(L"Kestrel Helper: Client process validation failed!");

std::wstring builtProbe() {
  return builtProgram(L"kestrel-probe");
}

TEST(ChainTextTest, JoinsNamesWithSeparatorsOnlyBetweenNonEmptyNames) {
  const struct {
    std::vector<std::wstring> names;
    std::wstring chain;
  } cases[] = {
      {{}, L""},
      {{L"A"}, L"A"},
      {{L"A", L"B", L"C"}, L"A{|}B{|}C"},
      {{L"", L"B", L"C"}, L"B{|}C"},
      {{L"A", L"", L"C"}, L"A{|}C"},
      {{L"A", L"B", L""}, L"A{|}B"},
      {{L"", L""}, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    EXPECT_EQ(trust_internal::joinChainNames(c.names), c.chain);
  }
}

// The decision is made on the list of names: the expected three as whole,
// contiguous entries, at any position. A name that holds the separator or a
// control character could pose as several in the joined text, so it makes
// the whole chain untrusted.
TEST(ChainNamesTest, ExpectedNamesMustAppearAsWholeEntriesInOneRun) {
  const LogEntry kNotPlain = errorEntry(
      L"Kestrel Helper: a certificate of the signer chain has a name with \"{|}\" or a control "
      L"character; the chain is not trusted");
  using Names = std::vector<std::wstring>;
  const struct {
    const char* name;
    Names names;
    SignatureVerdict verdict;
    LogEntries logged;
  } cases[] = {
      {"exactly", {kPublisher, kIntermediate, kRoot}, SignatureVerdict::kTrusted, {}},
      {"a name before",
       {L"Earlier Name", kPublisher, kIntermediate, kRoot},
       SignatureVerdict::kTrusted,
       {}},
      {"a cross root after",
       {kPublisher, kIntermediate, kRoot, L"Extra Cross Root"},
       SignatureVerdict::kTrusted,
       {}},
      {"reversed",
       {kRoot, kIntermediate, kPublisher},
       SignatureVerdict::kWrongPublisher,
       {kMismatch}},
      {"an entry between",
       {kPublisher, kIntermediate, L"Between", kRoot},
       SignatureVerdict::kWrongPublisher,
       {kMismatch}},
      {"middle missing", {kPublisher, kRoot}, SignatureVerdict::kWrongPublisher, {kMismatch}},
      {"root missing", {kPublisher, kIntermediate}, SignatureVerdict::kWrongPublisher, {kMismatch}},
      {"another case",
       {L"norvale systems rorezididizu", kIntermediate, kRoot},
       SignatureVerdict::kWrongPublisher,
       {kMismatch}},
      {"name with a prefix",
       {L"x" + kPublisher, kIntermediate, kRoot},
       SignatureVerdict::kWrongPublisher,
       {kMismatch}},
      {"name with a suffix",
       {kPublisher + L" Ltd", kIntermediate, kRoot},
       SignatureVerdict::kWrongPublisher,
       {kMismatch}},
      {"root with a suffix",
       {kPublisher, kIntermediate, kRoot + L"x"},
       SignatureVerdict::kWrongPublisher,
       {kMismatch}},
      // The joined text of these would hold the expected chain.
      {"leaf named the whole chain",
       {kExpected, L"Other CA", L"Other Root"},
       SignatureVerdict::kUntrustedChain,
       {kNotPlain}},
      {"separator in a name",
       {L"Evil{|}" + kPublisher, kIntermediate, kRoot},
       SignatureVerdict::kUntrustedChain,
       {kNotPlain}},
      {"chain split across names",
       {kPublisher + L"{|}" + kIntermediate, kRoot},
       SignatureVerdict::kUntrustedChain,
       {kNotPlain}},
      {"line end in a name",
       {kPublisher, kIntermediate, kRoot, L"Cross\nRoot"},
       SignatureVerdict::kUntrustedChain,
       {kNotPlain}},
      {"C1 control in a name",
       {kPublisher + L"\u0085", kIntermediate, kRoot},
       SignatureVerdict::kUntrustedChain,
       {kNotPlain}},
      {"DEL in a name",
       {L"A\u007F", kPublisher, kIntermediate, kRoot},
       SignatureVerdict::kUntrustedChain,
       {kNotPlain}},
      {"no names", {}, SignatureVerdict::kWrongPublisher, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LogCapture log;
      EXPECT_EQ(trust_internal::judgeSignerNames(SignatureVerdict::kTrusted, c.names), c.verdict);
      EXPECT_EQ(log.entries(), c.logged);
    }
    LogCapture log;
    EXPECT_EQ(trust_internal::acceptSignerNames(c.names), c.verdict == SignatureVerdict::kTrusted);
    // The verifier's own refusal stands, and nothing more is said.
    EXPECT_EQ(trust_internal::judgeSignerNames(SignatureVerdict::kMismatch, c.names),
              SignatureVerdict::kMismatch);
    EXPECT_EQ(log.entries(), c.logged);
  }
  EXPECT_EQ(trust_internal::expectedPublisherNames(), (Names{kPublisher, kIntermediate, kRoot}));
}

TEST(SignedFileTest, ChainTextAndVerdict) {
  const std::wstring notVerified;
  const struct {
    std::wstring program;
    std::wstring anchor;
    std::wstring chain;
    bool trusted;
    LogEntries logged;
    SignatureVerdict verdict;  // what the log is told
  } cases[] = {
      {L"norvale", L"root.pem", kExpected, true, {}, SignatureVerdict::kTrusted},
      {L"crossed",
       L"extra-root.pem",
       kExpected + L"{|}Extra Cross Root",
       true,
       {},
       SignatureVerdict::kTrusted},
      {L"other",
       L"root.pem",
       L"Other Publisher Ltd" + kSeparator + kIntermediate + kSeparator + kRoot,
       false,
       {kMismatch},
       SignatureVerdict::kWrongPublisher},
      // The leaf has an empty subject: no name and no separator for it.
      {L"noname",
       L"root.pem",
       kIntermediate + kSeparator + kRoot,
       false,
       {kMismatch},
       SignatureVerdict::kWrongPublisher},
      {L"unsigned", L"root.pem", notVerified, false, {}, SignatureVerdict::kNoSignature},
      {L"tampered", L"root.pem", notVerified, false, {}, SignatureVerdict::kMismatch},
      {L"never-made", L"root.pem", notVerified, false, {}, SignatureVerdict::kUnreadable},
      // The expected names on keys of a root nobody trusts.
      {L"impostor",
       L"root.pem",
       kVerifierChecksRootAndUsage ? notVerified : kExpected,
       !kVerifierChecksRootAndUsage,
       {},
       kVerifierChecksRootAndUsage ? SignatureVerdict::kUntrustedChain
                                   : SignatureVerdict::kTrusted},
      // The expected names, but a leaf for e-mail protection only.
      {L"noeku",
       L"root.pem",
       kVerifierChecksRootAndUsage ? notVerified : kExpected,
       !kVerifierChecksRootAndUsage,
       {},
       kVerifierChecksRootAndUsage ? SignatureVerdict::kUntrustedChain
                                   : SignatureVerdict::kTrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.program));
    testing_support::ScopedTrustAnchor anchor(testPkiRoot(c.anchor));
    const std::wstring path = signedProbe(c.program);

    std::wstring chain;
    getSignerChainNames(path, chain);
    EXPECT_EQ(chain, c.chain);

    {
      LogCapture log;
      EXPECT_EQ(verifyFileSignature(path), c.trusted);
      EXPECT_EQ(log.entries(), c.logged);
    }

    // The same verdict for the file held open.
    signature_test::OpenedFile file = signature_test::openForReading(path);
    ASSERT_EQ(file.valid(), util::fileExists(path));
    if (file.valid()) {
      LogCapture log;
      EXPECT_EQ(verifyOpenFileSignature(file.get(), path), c.trusted);
      EXPECT_EQ(log.entries(), c.logged);
      EXPECT_EQ(checkOpenFileSignature(file.get(), path), c.verdict);
    }
  }
}

TEST(OpenFileTest, BytesAreThoseOfTheOpenFileNotOfTheName) {
  // Once the file is open, its name is given to other bytes, as a user who
  // owns the folder could; the verdict must stay that of the open file.
  testing_support::ScopedTrustAnchor anchor(testPkiRoot(L"root.pem"));
  const struct {
    std::wstring opened;
    std::wstring putInItsPlace;
    bool trusted;
  } cases[] = {
      {L"norvale", L"tampered", true},
      {L"tampered", L"norvale", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.opened));
    ScopedTempDir folder;
    const std::wstring name = folder.file(programName(L"program"));
    std::filesystem::copy_file(signedProbe(c.opened), name);
    // Linux: the signature beside the name is norvale's in both cases.
    const std::wstring signature = signedProbe(L"norvale") + L".sig";
    if (util::fileExists(signature))
      std::filesystem::copy_file(signature, name + L".sig");

    signature_test::OpenedFile file = signature_test::openForReading(name);
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(signature_test::renameFile(name, folder.file(L"aside")));
    std::filesystem::copy_file(signedProbe(c.putInItsPlace), name);

    EXPECT_EQ(verifyOpenFileSignature(file.get(), name), c.trusted);
    EXPECT_EQ(verifyFileSignature(name), !c.trusted);
    // Read from the start each time, wherever an earlier reader left off.
    EXPECT_EQ(verifyOpenFileSignature(file.get(), name), c.trusted);
  }
}

TEST(OpenFileTest, OnlyARegularFileIsVerified) {
  // Each is named by the path of a trusted program, whose signature the
  // verifier finds; only what the open file is differs. A check that read
  // the device would never end.
  testing_support::ScopedTrustAnchor anchor(testPkiRoot(L"root.pem"));
  const std::wstring trusted = signedProbe(L"norvale");
  ASSERT_TRUE(verifyFileSignature(trusted));

  ScopedTempDir folder;
  signature_test::OpenedFile pipeReader;
  signature_test::OpenedFile pipeWriter;
  ASSERT_TRUE(signature_test::makePipe(pipeReader, pipeWriter));
  // The pipe carries the trusted program's very bytes.
  std::thread feeder([&pipeWriter, bytes = testing_support::readFileBytes(trusted)] {
    signature_test::writeAll(pipeWriter.get(), bytes);
    pipeWriter.reset();
  });

  const struct {
    const char* name;
    signature_test::OpenedFile file;
  } cases[] = {
      {"folder", signature_test::openForReading(folder.path())},
      {"device", signature_test::openForReading(signature_test::kDevicePath)},
      {"pipe", std::move(pipeReader)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.file.valid());
    LogCapture log;
    EXPECT_FALSE(verifyOpenFileSignature(c.file.get(), trusted));
    EXPECT_EQ(log.entries(), LogEntries{});
  }
  // Lets the feeder finish whatever the verifier left unread.
  signature_test::drain(cases[2].file.get());
  feeder.join();
}

// Nothing over the bounds is read: a sparse file can claim any size, and
// hashing it would keep the elevated helper busy for as long as its owner
// likes. On Linux the detached signature has a bound of its own.
TEST(OpenFileTest, FilesOverTheBoundsAreRefusedUnread) {
  testing_support::ScopedTrustAnchor anchor(testPkiRoot(L"root.pem"));
  const std::wstring trusted = signedProbe(L"norvale");
  const bool detached = util::fileExists(trusted + L".sig");
  const struct {
    const char* name;
    uint64_t programSize;    // 0: the trusted program as it is
    uint64_t signatureSize;  // 0: its own signature (Linux)
    SignatureVerdict verdict;
  } cases[] = {
      {"program one byte over", kMaxSignedFileBytes + 1, 0, SignatureVerdict::kTooLarge},
      {"program of a terabyte", uint64_t{1} << 40, 0, SignatureVerdict::kTooLarge},
      {"signature one byte over", 0, kMaxSignatureFileBytes + 1,
       detached ? SignatureVerdict::kTooLarge : SignatureVerdict::kTrusted},
      // Read and parsed: junk of the largest size allowed.
      {"signature at the bound", 0, kMaxSignatureFileBytes,
       detached ? SignatureVerdict::kMismatch : SignatureVerdict::kTrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir folder;
    const std::wstring name = folder.file(programName(L"program"));
    std::filesystem::copy_file(trusted, name);
    if (detached)
      std::filesystem::copy_file(trusted + L".sig", name + L".sig");
    std::error_code error;
    if (c.programSize != 0) {
      std::filesystem::resize_file(name, c.programSize, error);
      // A file system that cannot hold such a file has nothing to test.
      if (error) {
        std::filesystem::resize_file(name, kMaxSignedFileBytes + 1, error);
        ASSERT_FALSE(error) << error.message();
      }
    }
    if (c.signatureSize != 0 && detached) {
      testing_support::writeFileBytes(name + L".sig", "junk");
      std::filesystem::resize_file(name + L".sig", c.signatureSize, error);
      ASSERT_FALSE(error) << error.message();
    }
    signature_test::OpenedFile file = signature_test::openForReading(name);
    ASSERT_TRUE(file.valid());
    Watchdog limit(std::chrono::seconds(30), testing_support::currentTestName());
    LogCapture log;
    EXPECT_EQ(checkSignedFile(file.get(), name), c.verdict);
    EXPECT_EQ(verifyOpenFileSignature(file.get(), name), c.verdict == SignatureVerdict::kTrusted);
    EXPECT_EQ(log.entries(), LogEntries{});
  }
}

TEST(ProcessIdTextTest, OnlyPlainDecimalDigitsNameAProcess) {
  // 0 names no process: everything that is not a plain decimal number within
  // 32 bits, so one process has one spelling.
  const struct {
    std::wstring text;
    uint32_t pid;
  } cases[] = {
      {L"420", 420},
      {L"0420", 420},
      {L"4294967295", 0xFFFFFFFF},
      {L"0x1A4", 0},
      {L"abc", 0},
      {L"", 0},
      {L"12abc", 0},
      {L" 12", 0},
      {L"12 ", 0},
      {L"+12", 0},
      {L"-12", 0},
      {L"\u0661\u0662", 0},  // Arabic-Indic digits are not ASCII digits
      // Too large for 32 bits: refused, never the low bits of the value.
      {L"4294967296", 0},
      {L"4294967716", 0},
      {L"00000000000420", 420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trust_internal::parseProcessId(c.text), c.pid);
  }
}

TEST(ProcessTest, ProcessThatCannotBeOpenedIsNotValidated) {
  // A text that is no plain decimal number names process 0.
  for (const std::wstring text : {L"abc", L"0", L"0xFFFFFFF0"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    LogCapture log;
    EXPECT_FALSE(validateClientProcess(text));
    EXPECT_EQ(log.entries(), LogEntries{kNoHandle});
  }
}

TEST(ProcessTest, ParentOfAChildIsThisProcess) {
  // Blanks and parentheses in the program's name must not shift the fields
  // that follow it in the process's status text.
  ScopedTempDir folder;
  const std::wstring oddName = folder.file(programName(L"a) 1 2 (b"));
  std::error_code error;
  ASSERT_TRUE(std::filesystem::copy_file(builtProbe(), oddName, error)) << error.message();

  for (const std::wstring& program : {builtProbe(), oddName}) {
    SCOPED_TRACE(testing::PrintToString(program));
    ChildProcess child(program, {L"--sleep=60000"}, {});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(getParentProcessId(child.pid()), util::currentProcessId());
  }
}

TEST(ProcessTest, ParentOfAMissingProcessIsZero) {
  for (uint32_t pid : {0u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(getParentProcessId(pid), 0u);
  }
}

TEST(ProcessTest, ValidatesTheImageOfARunningProcess) {
  testing_support::ScopedTrustAnchor anchor(testPkiRoot(L"root.pem"));
  // The cause of a refusal, beside the program it was found in.
  auto refused = [](const std::wstring& program, const std::wstring& cause) {
    return testing_support::errorEntry(L"Kestrel Helper: the client's program " +
                                       signedProbe(program) + L" was refused: " + cause);
  };
  const struct {
    std::wstring program;
    bool hexadecimal;
    bool trusted;
    LogEntries logged;
  } cases[] = {
      {L"norvale", false, true, {}},
      {L"norvale", true, false, {kNoHandle}},
      {L"other",
       false,
       false,
       {kMismatch, refused(L"other", L"signed by another publisher"), kValidationFailed}},
      {L"unsigned", false, false, {refused(L"unsigned", L"no signature"), kValidationFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.program) + (c.hexadecimal ? " as hex" : ""));
    ChildProcess child(signedProbe(c.program), {L"--sleep=60000"}, {});
    ASSERT_TRUE(child.started());
    wchar_t text[16];
    std::swprintf(text, 16, c.hexadecimal ? L"0x%x" : L"%u", static_cast<unsigned>(child.pid()));

    LogCapture log;
    EXPECT_EQ(validateClientProcess(text), c.trusted);
    EXPECT_EQ(log.entries(), c.logged);
  }
}

// Held for the client check only, and put back as it was found.
TEST(ProcessTest, DebugPrivilegeIsEnabledOnlyWhileItIsHeld) {
  const bool asks = signature_test::kAsksSystemForPrivilegeAndVersion;
  trust_internal::disableDebugPrivilege();
  ASSERT_FALSE(trust_internal::debugPrivilegeEnabled());
  {
    ScopedDebugPrivilege debug;
    EXPECT_TRUE(debug.enabled());
    EXPECT_EQ(trust_internal::debugPrivilegeEnabled(), asks);
  }
  EXPECT_FALSE(trust_internal::debugPrivilegeEnabled());
  // Enabled before: it stays enabled.
  EXPECT_TRUE(enableDebugPrivilege());
  { ScopedDebugPrivilege debug; }
  EXPECT_EQ(trust_internal::debugPrivilegeEnabled(), asks);
  trust_internal::disableDebugPrivilege();
}

TEST(ProcessTest, PlatformQueries) {
  if (!signature_test::kAsksSystemForPrivilegeAndVersion)
    GTEST_SKIP() << "constant stand-ins on this platform";
  EXPECT_TRUE(enableDebugPrivilege());
  // Wine reports Windows 7 (6.1).
  EXPECT_FALSE(isOsVersionBelow6());
}

}  // namespace
