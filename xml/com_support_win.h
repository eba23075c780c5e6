// COM and MSXML declarations for the Windows XML sources, and the owner types
// for what crosses the DOM boundary: interface pointers, BSTRs and VARIANTs.
// Each owner releases what it holds exactly once, on every path.
#ifndef KESTREL_XML_COM_SUPPORT_WIN_H_
#define KESTREL_XML_COM_SUPPORT_WIN_H_

#include "util/win_support.h"

#include <ole2.h>
#include <oleauto.h>
#include <msxml2.h>

#include <string>

namespace xml_internal {

// One reference on a COM interface, or none.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : ptr_(other.release()) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes a new reference on p.
  static ComPtr share(T* p) {
    if (p != nullptr)
      p->AddRef();
    ComPtr out;
    out.ptr_ = p;
    return out;
  }

  T* get() const { return ptr_; }
  bool valid() const { return ptr_ != nullptr; }
  T* release() {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  void reset(T* p = nullptr) {
    if (ptr_ != nullptr)
      ptr_->Release();
    ptr_ = p;
  }
  // For out parameters: drops what is held and gives the slot to fill.
  T** receive() {
    reset();
    return &ptr_;
  }
  void** receiveVoid() { return reinterpret_cast<void**>(receive()); }

 private:
  T* ptr_ = nullptr;
};

// A BSTR, freed with SysFreeString.
class ScopedBstr {
 public:
  ScopedBstr() = default;
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  ~ScopedBstr() { reset(); }

  // Copies text up to its first NUL; false when the allocation fails.
  bool assign(const std::wstring& text) {
    reset();
    bstr_ = SysAllocString(text.c_str());
    return bstr_ != nullptr;
  }
  BSTR get() const { return bstr_; }
  BSTR* receive() {
    reset();
    return &bstr_;
  }
  // The text up to its first NUL; a null BSTR is the empty string.
  std::wstring text() const { return bstr_ == nullptr ? std::wstring() : std::wstring(bstr_); }

 private:
  void reset() {
    if (bstr_ != nullptr)
      SysFreeString(bstr_);
    bstr_ = nullptr;
  }
  BSTR bstr_ = nullptr;
};

// A VARIANT, cleared with VariantClear.
class ScopedVariant {
 public:
  ScopedVariant() { VariantInit(&variant_); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  ~ScopedVariant() { VariantClear(&variant_); }

  // VT_BSTR holding text up to its first NUL; false when the allocation fails.
  bool setString(const std::wstring& text) {
    VariantClear(&variant_);
    BSTR bstr = SysAllocString(text.c_str());
    if (bstr == nullptr)
      return false;
    V_VT(&variant_) = VT_BSTR;
    V_BSTR(&variant_) = bstr;
    return true;
  }
  void setInt(LONG value) {
    VariantClear(&variant_);
    V_VT(&variant_) = VT_I4;
    V_I4(&variant_) = value;
  }
  void setBool(bool value) {
    VariantClear(&variant_);
    V_VT(&variant_) = VT_BOOL;
    V_BOOL(&variant_) = value ? VARIANT_TRUE : VARIANT_FALSE;
  }
  // In-argument by value, as the DOM methods take it.
  const VARIANT& get() const { return variant_; }
  VARIANT* receive() {
    VariantClear(&variant_);
    return &variant_;
  }

 private:
  VARIANT variant_;
};

}  // namespace xml_internal

#endif  // KESTREL_XML_COM_SUPPORT_WIN_H_
