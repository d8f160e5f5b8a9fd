// The control surface of the dev backend: a small HTTP/JSON listener on
// loopback through which tests and the run script inject faults, drop and
// restore the gRPC server, reset the data and read the call journal. It is
// kept apart from the CascadingModule service so the service stays the
// backend's own.
//
//   GET    /health           {"serving": bool, "port": n}
//   POST   /faults           {"method", "times", "code", "sub_code", "message", "delay_ms"}
//   GET    /faults           the pending fault rules
//   DELETE /faults           clears them
//   GET    /calls            per method: count, last_request, last_lang, cancelled
//   DELETE /calls            clears the journal
//   POST   /server/drop      stops serving gRPC (the data stays)
//   POST   /server/restore   serves gRPC again on the same port
//   POST   /reset            back to the seed data; faults and journal cleared
//
// Start and Stop are called from one thread; requests are served one at a
// time on the listener's own thread.
#pragma once

#include <memory>
#include <string>

#include "framework/errors/error.h"
#include "tools/cascading-dev/faults.h"
#include "tools/cascading-dev/journal.h"
#include "tools/cascading-dev/model.h"
#include "tools/cascading-dev/seed.h"
#include "tools/cascading-dev/server.h"

namespace qel::cascading_dev {

class ControlServer {
 public:
  // The parts must outlive the control server; `seed` is what /reset restores.
  ControlServer(DevServer* server, FaultInjector* faults, CallJournal* journal, Model* model,
                Seed seed);
  ~ControlServer();

  // Listens on host:port (port 0 takes a free one); the host must be loopback.
  errors::Error Start(const std::string& host, int port);
  int port() const;
  void Stop();

  // Answers one control request; exposed so the routing can be read and
  // tested apart from the socket handling.
  struct Answer {
    unsigned status = 200;
    std::string body;
  };
  Answer Handle(const std::string& method, const std::string& target, const std::string& body);

 private:
  class Listener;

  DevServer* server_;
  FaultInjector* faults_;
  CallJournal* journal_;
  Model* model_;
  Seed seed_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace qel::cascading_dev
