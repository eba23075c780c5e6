// The fixture of every test that touches the XML layer. On Windows the DOM
// lives in a COM apartment, which must be entered before a document is made
// and outlast every handle the test body makes; the fixture enters it first
// and fails the test at once when the thread could not. On Linux the
// apartment does nothing and ok() holds.
//
// A test that needs set-up of its own overrides SetUp and calls
// ComTest::SetUp() first, returning when it reports a fatal failure. A child
// role (KESTREL_TEST_CHILD) runs outside any fixture and enters an apartment
// of its own.
#ifndef KESTREL_TESTS_SUPPORT_COM_TEST_H_
#define KESTREL_TESTS_SUPPORT_COM_TEST_H_

#include <gtest/gtest.h>

#include "xml/com_apartment.h"

namespace testing_support {

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(apartment_.ok()) << "no COM apartment on this thread"; }

 private:
  ComApartment apartment_;
};

}  // namespace testing_support

#endif  // KESTREL_TESTS_SUPPORT_COM_TEST_H_
