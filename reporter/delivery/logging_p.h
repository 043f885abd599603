#ifndef PELCOR_DELIVERY_LOGGING_P_H
#define PELCOR_DELIVERY_LOGGING_P_H

#include <QtCore/QLoggingCategory>

// What delivery tells the person on standard error. No message may carry the
// DSN's key: messages name a server by Dsn::displayName() only.
Q_DECLARE_LOGGING_CATEGORY(lcDelivery)

#endif
