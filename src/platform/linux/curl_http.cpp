/*
 * Performs HTTP requests with libcurl, either on a background thread or directly on the calling
 * one. get() puts a Transfer in a locked queue and wakes the worker, which prepares it, drives it
 * through the multi handle, turns the outcome into an HttpResponse and posts that to the main
 * queue. fetchSync() shares the same preparation and result code but runs its own easy handle and
 * blocks. The mutex guards only the incoming queue and the stop flag; the multi handle is driven
 * by the worker alone, apart from wake-up calls.
 */
#include "platform/linux/curl_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zarn::platform::linux_impl {
namespace {

class CurlCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int ev) const override { return curl_easy_strerror(static_cast<CURLcode>(ev)); }
};

const std::error_category& curlCategory() {
  // One shared instance, because error categories are compared by address: two objects would make
  // equal codes differ.
  static const CurlCategory category;
  return category;
}

// One request with its easy handle and the body read so far.
struct Transfer {
  HttpRequest request;
  std::function<void(HttpResponse)> onDone;
  std::size_t maxBody = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool overflow = false;
  // Starts empty, so finish() can tell whether libcurl wrote a detailed message.
  char errorText[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  // libcurl keeps the address of this object and of its error buffer, so a Transfer must not be
  // copied or moved once prepared.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The easy handle goes first, since it refers to the header list without owning a copy.
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The stored body is never longer than maxBody, so the subtraction cannot wrap. With a cap of 10
  // and 7 bytes stored, a chunk of 3 is taken and one of 4 ends the transfer.
  if (n > t->maxBody - t->body.size()) {
    t->overflow = true;
    return 0;  // a short write ends the transfer
  }
  t->body.append(data, n);
  return n;
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Prepares t->easy for the request; false when curl cannot make a handle.
bool prepare(Transfer& t, const CurlHttpOptions& options) {
  t.easy = curl_easy_init();
  if (!t.easy) return false;
  CURL* e = t.easy;
  const auto& r = t.request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name look-ups
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A proxy from the environment may serve the outside world, never this machine's own services.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, startsWith(r.url, "https:") ? "https" : "http,https");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout).count();
  // A timeout of zero or less is not set, which leaves libcurl's default of no overall limit.
  if (ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  const std::string& agent = r.userAgent.empty() ? options.userAgent : r.userAgent;
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  if (r.cache == CachePolicy::reloadIgnoringCache)
    t.headers = curl_slist_append(t.headers, "Cache-Control: no-cache");
  if (!r.bearerToken.empty())
    t.headers = curl_slist_append(t.headers, ("Authorization: Bearer " + r.bearerToken).c_str());
  if (t.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  if (r.formBody) {
    // The body stays in the request, which outlives the transfer; a redirect never turns it into
    // a second POST elsewhere.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.formBody->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.formBody->data());
    // Overrides the setting made above, so it has to come after it. A redirect answer to a form is
    // returned as the response, with its 3xx status.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // gzip and deflate, decoded before the cap applies
  // Refuses early when the server announces too large a size. A length that is not announced, or a
  // body that grows when decoded, is caught by writeBody().
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maxBody));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  return true;
}

std::error_code mapError(CURLcode rc, bool overflow) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return std::make_error_code(std::errc::timed_out);
    case CURLE_COULDNT_CONNECT:
      return std::make_error_code(std::errc::connection_refused);
    case CURLE_FILESIZE_EXCEEDED:
      return std::make_error_code(std::errc::file_too_large);
    // libcurl reports any short write this way; the flag tells the cap from other causes, so both
    // ways of exceeding the size give the same error code.
    case CURLE_WRITE_ERROR:
      if (overflow) return std::make_error_code(std::errc::file_too_large);
      break;
    default:
      break;
  }
  return {static_cast<int>(rc), curlCategory()};
}

HttpResponse finish(Transfer& t, CURLcode rc) {
  HttpResponse r;
  // CURLE_OK means that the exchange completed, not that the server agreed: a 404 arrives here
  // with its status and body and no error. On failure the part of the body already read is
  // dropped.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(t.body);
    return r;
  }
  r.error = mapError(rc, t.overflow);
  r.errorText = t.errorText[0] ? t.errorText : curl_easy_strerror(rc);
  return r;
}

HttpResponse setupFailure() {
  HttpResponse r;
  r.error = {static_cast<int>(CURLE_FAILED_INIT), curlCategory()};
  r.errorText = curl_easy_strerror(CURLE_FAILED_INIT);
  return r;
}

std::unique_ptr<Transfer> makeTransfer(HttpRequest request, std::function<void(HttpResponse)> onDone,
                                       std::size_t maxBody) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->onDone = std::move(onDone);
  t->maxBody = maxBody;
  return t;
}

}  // namespace

struct CurlHttpClient::Worker {
  Worker(MainQueue& queue, CurlHttpOptions options) : queue(queue), options(std::move(options)) {
    // Set before the thread starts and left unchanged until it has been joined, so both threads
    // can read the pointer without the lock.
    multi = curl_multi_init();
    thread = std::thread([this] { run(); });
  }
  ~Worker() {
    {
      // The order matters: set the flag, wake the worker, join it, and only then free the multi
      // handle that it uses. The wake-up spares the join from waiting out a poll of up to a
      // second.
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    thread.join();
    if (multi) curl_multi_cleanup(multi);
    *alive = false;  // results already posted are dropped when they run
  }

  // Worker thread: adds new transfers, drives all of them, hands finished ones to the main queue.
  void run() {
    if (!multi) return;  // get() answers every request with a failure
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    for (;;) {
      // Taken over by a swap, so the lock is not held while handles are prepared and get() is not
      // kept waiting for it.
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex);
        // Requests still in the queue are dropped without a response, as are the active ones.
        if (stopping) break;
        fresh.swap(incoming);
      }
      for (auto& t : fresh) {
        if (!prepare(*t, options) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          deliver(*t, setupFailure());
          continue;
        }
        // Read before t is moved from. The handle is also the key by which a completion message
        // finds its Transfer.
        CURL* easy = t->easy;
        active.emplace(easy, std::move(t));
      }
      int running = 0;
      // Does not block: it moves each transfer as far as it can go now. The completed ones are
      // collected next, and the wait comes last.
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = active.find(m->easy_handle);
        if (it == active.end()) continue;
        // Copied out first, because the message is no longer valid once its handle has been
        // removed from the multi handle.
        const CURLcode rc = m->data.result;
        curl_multi_remove_handle(multi, it->first);
        deliver(*it->second, finish(*it->second, rc));
        // Destroys the Transfer and its easy handle, which must already be out of the multi handle
        // by now.
        active.erase(it);
      }
      // A wake-up sent before this call begins is remembered and ends it at once, so a request
      // queued just after the swap above does not wait for the full second.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);  // curl_multi_wakeup ends the wait early
    }
    // Detaches the unfinished handles before the map is destroyed and cleans them up.
    for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
  }

  void deliver(Transfer& t, HttpResponse response) {
    // The lambda holds its own share of the alive flag, so it can still be read after the worker
    // is gone. The handler and the response are moved in, since the Transfer is destroyed soon
    // after.
    queue.post([alive = alive, onDone = std::move(t.onDone), response = std::move(response)]() mutable {
      if (*alive && onDone) onDone(std::move(response));
    });
  }

  MainQueue& queue;
  const CurlHttpOptions options;
  // Read and written on the main queue only: false once the client is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
  bool stopping = false;                           // guarded by mutex
  CURLM* multi = nullptr;
  std::thread thread;
};

CurlHttpClient::CurlHttpClient(MainQueue& queue, CurlHttpOptions options) {
  // libcurl's own process-wide set-up; later calls only count references.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Comes after the global set-up, because the worker's constructor already calls libcurl.
  worker_ = std::make_unique<Worker>(queue, std::move(options));
}

CurlHttpClient::~CurlHttpClient() {
  // The worker has to be gone before the global clean-up, as its thread and handles still use
  // libcurl.
  worker_.reset();
  curl_global_cleanup();
}

void CurlHttpClient::get(HttpRequest request, std::function<void(HttpResponse)> onDone) {
  // Without a multi handle no thread is serving the queue. The failure still goes through
  // deliver(), so the caller gets it the same way as any other result. The cap of 0 is irrelevant,
  // since no body is read.
  if (!worker_->multi) {
    auto t = makeTransfer(std::move(request), std::move(onDone), 0);
    worker_->deliver(*t, setupFailure());
    return;
  }
  {
    std::lock_guard lock(worker_->mutex);
    worker_->incoming.push_back(
        makeTransfer(std::move(request), std::move(onDone), worker_->options.maxBodyBytes));
  }
  // Called after the lock is released, so the woken worker does not run straight into it.
  curl_multi_wakeup(worker_->multi);
}

HttpResponse CurlHttpClient::fetchSync(const HttpRequest& request) {
  // Copies the request, because libcurl reads the form body from the Transfer. No handler is
  // needed: the result is returned directly, and this works even when the worker has no multi
  // handle.
  auto t = makeTransfer(request, nullptr, worker_->options.maxBodyBytes);
  if (!prepare(*t, worker_->options)) return setupFailure();
  const CURLcode rc = curl_easy_perform(t->easy);
  return finish(*t, rc);
}

}  // namespace zarn::platform::linux_impl
