// Where the server meets the terminal manager: new shells follow the
// workspace, and a switch closes the terminals of the old one. Without a
// manager there is nothing to tell.
#include "server/server.h"
#include "term/term.h"

namespace quelt::server {

void Server::termSetWorkspace(const std::string& dir) {
  if (!opts_.Term) return;
  opts_.Term->SetWorkspace(dir);  // closes every terminal
}

}  // namespace quelt::server
