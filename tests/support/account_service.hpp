#pragma once
// A stand-in for the account service that the cloud service asks for a user's right on a
// project: a small HTTP/1.1 server on a loopback port that answers
// GET /privilege/<project uuid>/<user uuid> with the reply configured for that pair (or the
// default reply), and records every request it got. A reply can also be a status other than
// 200, a body that is not JSON, or no answer at all (the connection is held open until the
// stand-in stops), and requests can be held back until the test lets them through. Free of the test framework, so benchmarks use it too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testdb {

class AccountService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool never = false;  // hold the connection and never answer
  };
  struct Seen {
    std::string target;         // the request target as sent
    std::string authorization;  // the "Authorization" header's value
  };

  AccountService() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 128) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(wake_) != 0) {
      throw std::runtime_error("account service stand-in: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~AccountService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    gate_.notify_all();
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
    acceptor_.join();
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mu_);
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  uint16_t Port() const { return port_; }
  // The value of project_privilege_endpoint that points the service here.
  std::string Endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/privilege/${project_uuid}/${user_uuid}";
  }

  // The accepted reply that grants `right` to the user on the project.
  static std::string Granted(const std::string& user, const std::string& project, const std::string& right) {
    return R"({"status":true,"message":"ok","privilege":{"user":")" + user + R"(","project":")" + project +
           R"(","privilege":")" + right + R"(","revoke":false,"all":false}})";
  }

  void Grant(const std::string& user, const std::string& project, const std::string& right) {
    Set(user, project, Reply{200, Granted(user, project, right), false});
  }
  void Set(const std::string& user, const std::string& project, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[project + "/" + user] = std::move(reply);
  }
  // For pairs without a reply of their own; at first a refusal with status false.
  void SetDefault(Reply reply) {
    std::lock_guard lock(mu_);
    default_ = std::move(reply);
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // While held, every request that comes waits (its reply not chosen yet) until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
      released_ = held_one_;
    }
    gate_.notify_all();
  }
  // Holds only the next n requests that come (until Release); the later ones are answered.
  void HoldNext(int n) {
    std::lock_guard lock(mu_);
    hold_next_ = n;
  }
  // Requests waiting at the hold now.
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Answered replies leave the connection open for the next request (HTTP keep-alive) instead
  // of closing it.
  void KeepAlive(bool on) {
    std::lock_guard lock(mu_);
    keep_alive_ = on;
  }
  // Connections accepted so far.
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Connections open now (accepted and not yet closed by either side), and the most at once.
  int Open() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  int MostOpen() const {
    std::lock_guard lock(mu_);
    return most_open_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (stopping_) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      ++connections_;
      most_open_ = std::max(most_open_, ++open_);
      handlers_.emplace_back([this, fd] { Handle(fd); });
    }
  }

  // Reads until the end of the headers; false when the peer or the stand-in stops first.
  bool ReadHead(int fd, std::string& head) {
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || stopping_) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
      if (head.size() > (64 << 10)) return false;
    }
    return true;
  }

  static std::string HeaderValue(const std::string& head, std::string_view name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      std::size_t colon = head.find(':', at);
      std::size_t end = head.find("\r\n", at);
      if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
      std::string key = head.substr(at, colon - at);
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size(); ++i) same = same && std::tolower(key[i]) == std::tolower(name[i]);
      if (!same) continue;
      std::size_t v = head.find_first_not_of(' ', colon + 1);
      return head.substr(v, end - v);
    }
    return {};
  }

  void Handle(int fd) {
    std::string head;
    while (ReadHead(fd, head)) {
      std::size_t sp1 = head.find(' ');
      std::size_t sp2 = head.find(' ', sp1 + 1);
      std::string target = sp1 == std::string::npos || sp2 == std::string::npos ? std::string()
                                                                                : head.substr(sp1 + 1, sp2 - sp1 - 1);
      Reply reply;
      bool keep = false;
      {
        std::unique_lock lock(mu_);
        if (held_ || hold_next_ > 0) {
          bool mine = !held_;
          if (mine) --hold_next_;
          ++waiting_;
          if (mine) ++held_one_;
          gate_.wait(lock, [this, mine] { return (mine ? released_ >= held_one_ : !held_) || stopping_; });
          --waiting_;
        }
        keep = keep_alive_;
        seen_.push_back({target, HeaderValue(head, "Authorization")});
        constexpr std::string_view kPrefix = "/privilege/";
        auto it = target.rfind(kPrefix, 0) == 0 ? replies_.find(target.substr(kPrefix.size())) : replies_.end();
        reply = it != replies_.end() ? it->second : default_;
      }
      if (reply.never) {
        // Held until the peer gives up or the stand-in stops.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (!stopping_) {
          if (::poll(fds, 2, -1) < 0) continue;
          char b;
          if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && ::read(fd, &b, 1) <= 0) break;
        }
      } else {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" +
                          (keep ? "" : "Connection: close\r\n") + "\r\n" + reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
          ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      if (reply.never || !keep) break;
      // The next request on this connection: a GET has no body, so what follows the head is it.
      head.erase(0, head.find("\r\n\r\n") + 4);
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    --open_;
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::map<std::string, Reply> replies_;  // "<project>/<user>" -> reply
  Reply default_{200, R"({"status":false,"message":"no privilege granted"})", false};
  std::vector<Seen> seen_;
  std::condition_variable gate_;
  bool held_ = false;
  int waiting_ = 0;
  bool keep_alive_ = false;
  int connections_ = 0;
  int open_ = 0;
  int most_open_ = 0;
  int hold_next_ = 0;
  int held_one_ = 0;  // requests held by HoldNext so far
  int released_ = 0;  // of those, the ones let through
};

}  // namespace testdb
