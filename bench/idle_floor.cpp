// The floor of the agent's idle footprint: a process that loads and initialises shared libraries
// as the agent does (the loader maps and relocates every one; libcurl's initialisation sets up
// OpenSSL) and then only waits. bench/idle.py builds it with the agent's whole set of libraries
// and with smaller sets, and measures each beside the agent: the differences show what each
// group of libraries and what the agent's own code and data hold.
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
