// A second MQTT broker for the black-box tests (aedes, which speaks MQTT
// 3.1.1 alone), on loopback: node broker.mjs PORT. It prints "listening"
// once it takes connections, and a line for each client that comes and goes.
import net from 'node:net'
import { Aedes } from 'aedes'

const port = Number(process.argv[2])
const broker = await Aedes.createBroker()
broker.on('client', (client) => console.log(`connected ${client.id}`))
broker.on('clientDisconnect', (client) => console.log(`disconnected ${client.id}`))
broker.on('clientError', (client, err) => console.log(`error ${client.id}: ${err.message}`))
net.createServer(broker.handle).listen(port, '127.0.0.1', () => console.log('listening'))
