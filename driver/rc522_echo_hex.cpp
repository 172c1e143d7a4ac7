// PcdReset's echo lines in lower-case hexadecimal (rfid_i2c_poll).
#include "rc522_echo.h"

extern const char rc522_echo_format[] = "write:%x---------read:%x\n";
