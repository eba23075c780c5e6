#include "xml/com_apartment.h"

#include "xml/com_support_win.h"

ComApartment::ComApartment() {
  // S_FALSE (already initialised on this thread) still takes a reference that
  // must be given back.
  ok_ = SUCCEEDED(CoInitialize(nullptr));
}

ComApartment::~ComApartment() {
  if (ok_)
    CoUninitialize();
}
