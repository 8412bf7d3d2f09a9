/* Under Wine a kernel driver runs inside winedevice.exe, a user-mode process,
 * so it can import the user-mode socket library: the device itself lives in
 * a Linux program. (Such a driver would not load on Windows.) */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "host_socket.h"

int host_socket_init(void) {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) != 0;
}

void *host_socket_connect(unsigned short port) {
  struct sockaddr_in address;
  int one = 1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return NULL;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr *)&address, sizeof address) != 0) {
    closesocket(s);
    return NULL;
  }
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
  return (void *)(ULONG_PTR)(s + 1); /* + 1: socket 0 must not read as NULL */
}

int host_socket_send(void *handle, const void *data, unsigned length) {
  SOCKET s = (SOCKET)(ULONG_PTR)handle - 1;
  const char *p = data;
  while (length > 0) {
    int n = send(s, p, (int)length, 0);
    if (n <= 0) return -1;
    p += n;
    length -= (unsigned)n;
  }
  return 0;
}

int host_socket_receive(void *handle, void *data, unsigned length) {
  SOCKET s = (SOCKET)(ULONG_PTR)handle - 1;
  char *p = data;
  while (length > 0) {
    int n = recv(s, p, (int)length, 0);
    if (n <= 0) return -1;
    p += n;
    length -= (unsigned)n;
  }
  return 0;
}

void host_socket_close(void *handle) { closesocket((SOCKET)(ULONG_PTR)handle - 1); }
