// Status codes shared by every function and thread of the suite.
#pragma once

enum ki_status_code : int {
    KI_SUCCESS = 0,
    KI_WAIT_TIME_OUT = 1,
    KI_QUEUE_EMPTY = 2,
    KI_DISCONNECT = 3,
    KI_REJECTED = 10,
    KI_INVALID_MESSAGE = 12,
    KI_INCOMPLETE = 203,
    KI_EXITED = 204,
    KI_LOGGED_ON = 205,
    KI_END_OF_FILE = 206,
    KI_FILE_OPEN_FAILED = 300,
    KI_BUFFER_TOO_SMALL = 302,
    KI_EVENT = 500,
    KI_CONNECTION_FAILED = 501,
    KI_ERROR = 10000,
    KI_RESTART = 10001,
    KI_TERMINATE = 10003,
    KI_USAGE_ERROR = 10005,
    KI_NOT_FOUND = -1,
    KI_FORWARD_MESSAGE = -2,
    KI_DO_NOT_FORWARD = -3,
    KI_DISCARD = -300,
};

// Time-out value meaning "wait without limit".
constexpr int KI_INFINITE_TIME = -1;
