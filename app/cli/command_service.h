// The running client's side of the command line: what a command asks over the instance socket
// is done here as the client's own buttons do it. connect is the home screen's connect
// (connectToServer with the stored configuration as fallback, the issued one stored, the boot
// unit refreshed, the selection remembered), disconnect its disconnect; status and servers read
// the tunnel's owner and the stored selection. Nothing here needs a window or a mounted screen.
#pragma once

#include <memory>

#include "app/instance_message.h"
#include "app/single_instance.h"
#include "platform/async/task.h"

namespace qm {
class ApiService;
class VpnService;
}  // namespace qm

namespace qm::cli {

struct CommandServiceDeps {
  // Empty: a new ApiService per command, the single VpnService, the 1.1.1.1:53 probe.
  std::function<std::shared_ptr<ApiService>()> api;
  std::shared_ptr<VpnService> vpn;
  std::function<Task<bool>()> internetAvailable;
};

// The handler the instance socket runs for each command.
InstanceCommandHandler commandHandler(CommandServiceDeps deps = {});

}  // namespace qm::cli
