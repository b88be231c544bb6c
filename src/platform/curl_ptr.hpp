#pragma once
// Owners of libcurl objects: each is cleaned up once, on every way out of a scope.
#include <curl/curl.h>

#include "platform/owned.hpp"

namespace qelm::curl {

using Easy = Owned<CURL, curl_easy_cleanup>;
using Multi = Owned<CURLM, curl_multi_cleanup>;
using Share = Owned<CURLSH, curl_share_cleanup>;
using List = Owned<curl_slist, curl_slist_free_all>;

}  // namespace qelm::curl
