/*
 * Logs HTTP requests and holds the asynchronous ones, each with its handler, until complete() or
 * completeFirst() answers them; fetchSync() answers within the call. requests_ keeps growing while
 * pending_ shrinks, so the two indexes drift apart: once pending request 0 completes, the former 1
 * becomes 0.
 */
#include "platform/fake/fake_http.h"

namespace zarn::platform::fake {

void FakeHttpClient::get(HttpRequest request, std::function<void(HttpResponse)> onDone) {
  // Copied into the log, since the next line moves the request away.
  requests_.push_back(request);
  pending_.push_back(Pending{std::move(request), std::move(onDone)});
}

HttpResponse FakeHttpClient::fetchSync(const HttpRequest& request) {
  requests_.push_back(request);
  if (onFetchSync) return onFetchSync(request);
  return failure(std::make_error_code(std::errc::host_unreachable));
}

bool FakeHttpClient::complete(std::size_t i, HttpResponse response) {
  if (i >= pending_.size()) return false;
  Pending p = std::move(pending_[i]);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
  // Removed before the handler runs, so the handler may issue new requests.
  if (p.onDone) p.onDone(std::move(response));
  return true;
}

bool FakeHttpClient::completeFirst(std::string_view urlPart, HttpResponse response) {
  // Returning at the first match matters, as complete() shifts the later entries.
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i].request.url.find(urlPart) != std::string::npos) return complete(i, std::move(response));
  return false;
}

HttpResponse FakeHttpClient::ok(std::string body, long status) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse FakeHttpClient::failure(std::error_code error, std::string text) {
  HttpResponse r;
  r.error = error;
  r.errorText = std::move(text);
  return r;
}

}  // namespace zarn::platform::fake
