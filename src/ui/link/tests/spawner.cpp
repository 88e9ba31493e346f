// Starts the engine's supervisor from `argv[1]` the way the window does, then ends at once: the
// test that runs it looks for the supervisor after its starter is gone.
#include "supervisor/stop.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    kv::supervisor::spawn_engine_supervisor(argv[1]);
    return 0;
}
