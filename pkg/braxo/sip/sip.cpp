#include "pkg/braxo/sip/sip.hpp"

#include "pkg/braxo/sip/parser.hpp"
