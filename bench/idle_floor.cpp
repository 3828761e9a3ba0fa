// The floor of the agent's idle footprint: a process that loads shared libraries as the agent
// does (the loader maps and relocates every one) and then only waits. Nothing here calls OpenSSL,
// as the agent on a plain TCP broker does not; only the libcurl variant initialises what it loads
// (libcurl's initialisation sets up OpenSSL), as the agent did when it linked libcurl. bench/idle.py
// builds it with the agent's whole set of libraries, with smaller sets and with the larger set of
// before, and measures each beside the agent: the differences show what each group of libraries
// and what the agent's own code and data hold.
#ifdef WITH_CURL
#include <curl/curl.h>
#endif
#include <unistd.h>

int main() {
#ifdef WITH_CURL
    curl_global_init(CURL_GLOBAL_DEFAULT);
#endif
    for (;;) pause();
}
