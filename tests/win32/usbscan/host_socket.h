/* The driver's loopback TCP calls, kept behind a plain C interface in a file
 * of their own: the socket headers and the kernel headers do not mix. */
#ifndef PELKUSB_USBSCAN_HOST_SOCKET_H
#define PELKUSB_USBSCAN_HOST_SOCKET_H

int host_socket_init(void);                     /* 0 on success */
void *host_socket_connect(unsigned short port); /* NULL when nothing listens */
int host_socket_send(void *socket, const void *data, unsigned length); /* 0 when all went */
int host_socket_receive(void *socket, void *data, unsigned length);    /* 0 when all came */
void host_socket_close(void *socket);

#endif
