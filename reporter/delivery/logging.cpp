#include "logging_p.h"

Q_LOGGING_CATEGORY(lcDelivery, "pelcor.delivery", QtInfoMsg)
