#include "core/TelvoraCore.h"

TTelvoraCore::TTelvoraCore(QObject* parent)
    : QObject(parent)
{
}

TTelvoraCore::~TTelvoraCore() = default;

void TTelvoraCore::CreateRegistries()
{
    m_mqtts = std::make_unique<TRegistry<TqvMQTTClient>>();
    m_chats = std::make_unique<TRegistry<TChatConversation>>();
}

void TTelvoraCore::StartMqtts()
{
}

void TTelvoraCore::StopMqtts()
{
}

void TTelvoraCore::FreeRegistries()
{
    m_mqtts.reset();
    m_chats.reset();
}
