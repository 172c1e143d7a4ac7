// PcdReset's echo lines in decimal (rfid_spi_poll, rfid_i2c_poll_lite, rfid_dev_poll, rfid_launcher).
#include "rc522_echo.h"

extern const char rc522_echo_format[] = "write:%d---------read:%d\n";
