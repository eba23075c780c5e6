/*
 * Sizes, fills and frees a one-attribute process attribute list held in a byte buffer.
 */
#include "util/attribute_list_win.h"

namespace util {

AttributeList::~AttributeList() {
  if (initialised_)
    DeleteProcThreadAttributeList(list());
}

bool AttributeList::set(DWORD_PTR attribute, void* value, size_t size) {
  SIZE_T bytes = 0;
  // This call passes no list and only reports the bytes needed, so bytes alone shows whether it
  // worked.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &bytes);
  if (bytes == 0)
    return false;
  buffer_.assign(bytes, 0);
  if (!InitializeProcThreadAttributeList(list(), 1, 0, &bytes))
    return false;
  initialised_ = true;
  return UpdateProcThreadAttribute(list(), 0, attribute, value, size, nullptr, nullptr) != FALSE;
}

}  // namespace util
