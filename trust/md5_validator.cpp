// Portable part of the MD5 validator; the digest itself lives in
// md5_validator_win.cpp and md5_validator_posix.cpp.
#include "trust/md5_validator.h"

MD5Validator::MD5Validator() {
  algorithm_ = L"TYPE1";
}

bool MD5Validator::getSignatureStringOfData(const uint8_t* data,
                                            uint32_t length,
                                            std::wstring& output) {
  uint8_t digest[kDigestSize];
  uint32_t digestLength = kDigestSize;
  if (!computeDigest(data, length, digest, &digestLength))
    return false;
  wchar_t hex[2 * kDigestSize + 2];
  if (!toHexString(digest, digestLength, hex, 2 * kDigestSize + 1))
    return false;
  output.assign(hex);
  return true;
}
