// The address of a Unix stream socket in Linux's abstract namespace, which
// stands in for a named pipe: the name is the pipe path's UTF-8. Such a name
// has no file, no owner and no permissions, and goes away with the last
// socket bound to it. Linux only.
#ifndef KESTREL_UTIL_ABSTRACT_SOCKET_POSIX_H_
#define KESTREL_UTIL_ABSTRACT_SOCKET_POSIX_H_

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace util {

// Fills address with a leading NUL and then the name without a terminator,
// and length with the size bind and connect are to take (only the bytes of
// the name count). False, with both left unspecified, when the name is empty
// or too long for sun_path.
bool abstractSocketAddress(const std::wstring& path, sockaddr_un& address, socklen_t& length);

}  // namespace util

#endif  // KESTREL_UTIL_ABSTRACT_SOCKET_POSIX_H_
