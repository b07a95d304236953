// dovize-headless run as a desktop session is: its data folder's only
// session, holding the folder's session lock.
#include "headless_main.hpp"

int main(int argc, char** argv) {
  return dovize::tools::headless_main(argc, argv, [](dovize::app::RunOptions& options) {
    options.data_folder_use = dovize::app::DataFolderUse::only_session;
  });
}
