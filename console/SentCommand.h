#pragma once
// A command as the main window sent it: the Plot window's repeat sends this
// again, never the text being edited in the command box.
#include <QByteArray>
#include <cstdint>
#include <string>

struct TSentCommand {
  int32_t Link = -1; // the link's index when it was sent
  std::string Name;  // and its name: an index names another link after a probe
  QByteArray Text;
  int32_t Layer = 0;
};
