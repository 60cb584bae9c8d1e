// The settings jemalloc reads when it starts, linked into the executables that
// use it. Its heaps ask for transparent huge pages: plan search touches some
// hundreds of megabytes of fresh memory, and taking it in 4 KiB faults (each
// one a trip through the hypervisor on a virtual machine, and a shootdown of
// the other workers' translations when pages are returned) cost a tenth of a
// board-scale search on two workers. Freed pages stay 30 s rather than 10 s
// before they go back: a search frees and takes again much the same memory at
// every step, and each page returned is zeroed again when it comes back.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,dirty_decay_ms:30000";
}
