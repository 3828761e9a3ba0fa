#include "amqp/amqp.hpp"

#include <atomic>
#include <cerrno>

#include "amqp/connection.hpp"
#include "amqp/handshake.hpp"
#include "runtime/log.hpp"

namespace korvane::amqp {

void AmqpConnectionDeleter::operator()(AmqpConnection* connection) const { delete connection; }

Expected<AmqpConnectionPtr> connectToAmqp(const ConsumerSettings& consumerSettings) {
    const std::string amqp_url = amqpUrlFrom(consumerSettings.user, consumerSettings.password, consumerSettings.hostPort);
    auto endpoint = parseAmqpUrl(amqp_url);
    auto amqpConn = endpoint ? dial(*endpoint, kDialBudget, consumerSettings.heartbeatSeconds)
                             : Expected<std::unique_ptr<Wire>>(endpoint.error());
    if (!amqpConn) {
        procLog.Error.Println(amqpConn.error());
        return amqpConn.error();
    }
    procLog.Info.Printf("Start Comsumer Work");
    return AmqpConnectionPtr(new AmqpConnection(std::move(*amqpConn), consumerSettings.maxDeliveryBytes));
}

Expected<AmqpChannel> openAmqpChannel(AmqpConnection& amqpConn) {
    if (auto failure = amqpConn.openChannel()) return *failure;
    return AmqpChannel{&amqpConn};
}

AmqpDeliveries consumeQueue(AmqpChannel& amqpCh, const std::string& queue) {
    static std::atomic<unsigned long long> consumers{0};
    // program_invocation_name is argv[0] exactly as the process received it.
    amqpCh.connection->consume(queue, consumerTag(program_invocation_name, ++consumers));
    return AmqpDeliveries{amqpCh.connection};
}

MaybeError startConsumer(AmqpDeliveries msgs) { return msgs.connection->startConsumer(); }

void closeAmqpChannel(AmqpChannel& amqpCh) { amqpCh.connection->closeChannel(); }

}  // namespace korvane::amqp
