// A static stand-in for the daemon's executable, so that the floor and the round trip start the
// same image: with --exit it ends at once (the floor), with --worker it serves one request
// through RunWorker with the real stat handler.
#include <cstring>
#include <string>
#include <vector>

#include "service/ops/listing/listing.h"
#include "service/privdrop/worker.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--exit") == 0) return 0;
  ops::Registry registry;
  if (!registry.Register("stat", listing::NewStat())) return 1;
  const std::vector<std::string> args(argv + 1, argv + argc);
  return privdrop::RunWorker(args, 0, 1, &registry);
}
