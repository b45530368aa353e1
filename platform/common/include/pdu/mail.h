// Notification mails queued for maild on "/mq-smtp-input" (10 messages of
// 128 bytes): the JSON text {"tag": subject, "msg": text}.
#pragma once

#include <cstddef>
#include <string>

constexpr const char* kMailQueueName = "/mq-smtp-input";
constexpr long kMailQueueDepth = 10;
constexpr long kMailMessageSize = 128;

// Opens the library's end of the queue, creating it as maild does when maild
// has not started yet, so that early mails wait for it. 0 when open.
// pduSMTPSend and pduSMTPGet open it on first use too.
int pduSMTPBegin();
void pduSMTPEnd();

// Queues one mail without waiting. 0 when queued. The JSON text is cut to the
// queue's message size by shortening msg, never by breaking the JSON.
int pduSMTPSend(const char* tag, const char* text);
// maild's side: takes one message (waiting at most timeoutMs) into buffer
// (at least kMailMessageSize + 1 bytes, zero-terminated). 0 when one was taken.
int pduSMTPGet(char* buffer, size_t capacity, int timeoutMs = 0);

// The JSON text pduSMTPSend queues: msg is shortened (on a character
// boundary) until the text fits kMailMessageSize bytes, the subject only when
// it alone is too long; the result is always valid JSON.
std::string pduMailNotificationBuild(const char* tag, const char* text);
