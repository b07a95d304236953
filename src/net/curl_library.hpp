// libcurl is loaded on its first use instead of linked (curl_library.cpp):
// the program does not map libcurl and the some twenty libraries only it
// brings (TLS, Kerberos, LDAP, SSH, IDN, HTTP/2) while it starts.
#pragma once

#include <string>

namespace dovize::net {

// Loads libcurl and sets it up (curl_global_init) once; afterwards empty,
// or the reason the library cannot be used, for the first transfer to
// report. No libcurl function may be called while this is not empty.
const std::string& curl_load_failure();

// The text of a libcurl result code (a CURLcode), for the codes of a
// RawConnection's failed IoResult.
std::string curl_error_text(int code);

}  // namespace dovize::net
