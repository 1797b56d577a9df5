// The built-in defaults of the secret options. They are settings of the installation,
// fixed when the program is built (CMake cache variables WAVEHUB_DEFAULT_ADMIN_PASSWORD,
// WAVEHUB_DEFAULT_SOURCE_PASSWORD and WAVEHUB_DEFAULT_DJ_PASSWORD), and are answered by
// the option table as the defaults of their options; the operator replaces them in the
// configuration file.
#pragma once

#include <string>

// Default of adminpassword.
const std::string &installAdminPassword();
// Default of the endpoints' source password and of djcipher (one value serves both).
const std::string &installSourcePassword();
// Default of djpassword.
const std::string &installDjPassword();
