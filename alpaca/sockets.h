// The platform's socket headers: address structures and their text forms,
// name lookup and the host's name (Winsock on Windows, whose start-up Asio
// does for every program that links it).
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#endif
