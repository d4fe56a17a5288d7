// Keeps the driver library non-empty while its pieces are being written.
