#pragma once

#include <QObject>

// STUB: replaced by the chat client.
class ChatRequester : public QObject
{
    Q_OBJECT
public:
    explicit ChatRequester(QObject *parent = nullptr) : QObject(parent) {}
};
