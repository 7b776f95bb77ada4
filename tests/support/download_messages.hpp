// The downloader's messages, composed as the library composes them.
#pragma once

#include <curl/curl.h>

#include <string>

namespace zel_test {

// "curl failed: " and libcurl's text for code.
inline std::string curl_failed(CURLcode code) { return std::string("curl failed: ") + curl_easy_strerror(code); }

// message as it is recorded after the last of several attempts.
inline std::string after_attempts(const std::string &message, int attempts) {
  return message + " (after " + std::to_string(attempts) + " attempts)";
}

}  // namespace zel_test
