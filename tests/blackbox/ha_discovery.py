"""Home Assistant's handling of MQTT discovery configs and of the states that
reach its entities, re-implemented from its MQTT integration's documentation:
the keys and types each platform takes, and what each platform makes of a
rendered value_template (jinja2 in a sandbox, with value and value_json as
the hub gives them). check_config and entity_state return the problems found;
an empty list means the hub takes it."""

import datetime
import json
import re

STR, INT, BOOL, LIST, MAP, TEMPLATE = "string", "integer", "boolean", "list", "map", "template"
TYPES = {STR: (str,), INT: (int,), BOOL: (bool,), LIST: (list,), MAP: (dict,), TEMPLATE: (str,)}

# Every MQTT entity platform takes these.
COMMON = {
    "availability": LIST, "availability_mode": STR, "availability_template": TEMPLATE,
    "availability_topic": STR, "payload_available": STR, "payload_not_available": STR,
    "device": MAP, "origin": MAP, "enabled_by_default": BOOL, "encoding": STR,
    "entity_category": STR, "entity_picture": STR, "icon": STR,
    "json_attributes_template": TEMPLATE, "json_attributes_topic": STR, "name": (STR, None),
    "object_id": STR, "default_entity_id": STR, "platform": STR, "qos": INT, "unique_id": STR,
}
PLATFORMS = {
    "sensor": {
        "required": {"state_topic"},
        "keys": {"state_topic": STR, "value_template": TEMPLATE, "device_class": (STR, None),
                 "expire_after": INT, "force_update": BOOL, "last_reset_value_template": TEMPLATE,
                 "options": LIST, "suggested_display_precision": INT, "state_class": (STR, None),
                 "unit_of_measurement": (STR, None)},
    },
    "binary_sensor": {
        "required": {"state_topic"},
        "keys": {"state_topic": STR, "value_template": TEMPLATE, "device_class": (STR, None),
                 "expire_after": INT, "force_update": BOOL, "off_delay": INT, "payload_on": STR,
                 "payload_off": STR},
    },
    "text": {
        "required": {"command_topic"},
        "keys": {"command_topic": STR, "command_template": TEMPLATE, "state_topic": STR,
                 "value_template": TEMPLATE, "min": INT, "max": INT, "mode": STR, "pattern": STR,
                 "retain": BOOL},
    },
    "switch": {
        "required": {"command_topic"},
        "keys": {"command_topic": STR, "command_template": TEMPLATE, "state_topic": STR,
                 "value_template": TEMPLATE, "device_class": (STR, None), "optimistic": BOOL,
                 "payload_on": STR, "payload_off": STR, "state_on": STR, "state_off": STR,
                 "retain": BOOL},
    },
    "button": {
        "required": {"command_topic"},
        "keys": {"command_topic": STR, "command_template": TEMPLATE, "device_class": (STR, None),
                 "payload_press": STR, "retain": BOOL},
    },
}
DEVICE_KEYS = {"configuration_url": STR, "connections": LIST, "hw_version": STR,
               "identifiers": (LIST, STR), "manufacturer": STR, "model": STR, "model_id": STR,
               "name": STR, "serial_number": STR, "suggested_area": STR, "sw_version": STR,
               "via_device": STR}
ORIGIN_KEYS = {"name": STR, "sw_version": STR, "support_url": STR}
DEVICE_CLASSES = {
    "sensor": {
        "apparent_power", "aqi", "area", "atmospheric_pressure", "battery", "carbon_dioxide",
        "carbon_monoxide", "current", "data_rate", "data_size", "date", "distance", "duration",
        "energy", "energy_storage", "enum", "frequency", "gas", "humidity", "illuminance",
        "irradiance", "moisture", "monetary", "nitrogen_dioxide", "nitrogen_monoxide",
        "nitrous_oxide", "ozone", "ph", "pm1", "pm10", "pm25", "power", "power_factor",
        "precipitation", "precipitation_intensity", "pressure", "reactive_power",
        "signal_strength", "sound_pressure", "speed", "sulphur_dioxide", "temperature",
        "timestamp", "volatile_organic_compounds", "volatile_organic_compounds_parts", "voltage",
        "volume", "volume_flow_rate", "volume_storage", "water", "weight", "wind_speed"},
    "binary_sensor": {
        "battery", "battery_charging", "carbon_monoxide", "cold", "connectivity", "door",
        "garage_door", "gas", "heat", "light", "lock", "moisture", "motion", "moving",
        "occupancy", "opening", "plug", "power", "presence", "problem", "running", "safety",
        "smoke", "sound", "tamper", "update", "vibration", "window"},
    "button": {"identify", "restart", "update"},
    "switch": {"outlet", "switch"},
}
ENTITY_CATEGORIES = {"config", "diagnostic"}
MAX_STATE_LENGTH = 255  # the longest state an entity has
# A config topic under the discovery prefix: COMPONENT/[NODE/]OBJECT/config.
CONFIG_TOPIC = re.compile(r"^(?P<component>\w+)/(?:[a-zA-Z0-9_-]+/)?[a-zA-Z0-9_-]+/config$")
PAYLOAD_NONE = "None"  # a rendered value that makes the state unknown


def _type_problems(where, value, kind):
    kinds = kind if isinstance(kind, tuple) else (kind,)
    if value is None and None in kinds:
        return []
    for k in kinds:
        if k is not None and isinstance(value, TYPES[k]) and not (
                k == INT and isinstance(value, bool)):
            return []
    return [f"{where}: {value!r} is not a {' or '.join(str(k) for k in kinds)}"]


def _map_problems(where, value, keys, required=()):
    if not isinstance(value, dict):
        return [f"{where} is not a map"]
    problems = [f"{where}: unknown key {k}" for k in value if k not in keys]
    problems += [f"{where}: {k} missing" for k in required if k not in value]
    for k, v in value.items():
        if k in keys:
            problems += _type_problems(f"{where}.{k}", v, keys[k])
    return problems


def check_config(topic, config, environment, prefix="homeassistant"):
    """Problems of one discovery message: its topic, keys, types, the values
    the hub checks, and templates that do not compile."""
    if not topic.startswith(prefix + "/"):
        return [f"{topic}: not under the discovery prefix {prefix}"]
    match = CONFIG_TOPIC.match(topic[len(prefix) + 1:])
    if not match:
        return [f"{topic}: not a discovery config topic"]
    component = match["component"]
    if component not in PLATFORMS:
        return [f"{topic}: platform {component} not checked here"]
    platform = PLATFORMS[component]
    keys = dict(COMMON, **platform["keys"])
    problems = _map_problems(topic, config, keys, platform["required"])
    if "device" in config:
        problems += _map_problems(f"{topic} device", config["device"], DEVICE_KEYS)
        if not ({"identifiers", "connections"} & set(config["device"])):
            problems.append(f"{topic}: a device needs identifiers or connections")
        if "unique_id" not in config:
            problems.append(f"{topic}: a device needs a unique_id on its entity")
    if "origin" in config:
        problems += _map_problems(f"{topic} origin", config["origin"], ORIGIN_KEYS, {"name"})
    if "availability" in config and "availability_topic" in config:
        problems.append(f"{topic}: availability and availability_topic together")
    device_class = config.get("device_class")
    if device_class is not None and device_class not in DEVICE_CLASSES.get(component, ()):
        problems.append(f"{topic}: device_class {device_class} not of {component}")
    if config.get("entity_category") not in (None, *ENTITY_CATEGORIES):
        problems.append(f"{topic}: entity_category {config['entity_category']}")
    if component == "sensor":
        if "options" in config and device_class not in (None, "enum"):
            problems.append(f"{topic}: options without device_class enum")
        if device_class == "enum" and ("state_class" in config or
                                       "unit_of_measurement" in config):
            problems.append(f"{topic}: enum with a state class or unit")
        if device_class == "enum" and not all(isinstance(o, str)
                                              for o in config.get("options", [])):
            problems.append(f"{topic}: options are not strings")
    if component == "text":
        low, high = config.get("min", 0), config.get("max", MAX_STATE_LENGTH)
        if not (isinstance(low, int) and isinstance(high, int) and
                0 <= low <= high <= MAX_STATE_LENGTH):
            problems.append(f"{topic}: text min {low} and max {high}")
        if config.get("mode", "text") not in ("text", "password"):
            problems.append(f"{topic}: text mode {config['mode']}")
        if "pattern" in config:
            try:
                re.compile(config["pattern"])
            except (re.error, TypeError) as e:
                problems.append(f"{topic}: pattern does not compile: {e}")
    for key in ("value_template", "command_template", "availability_template"):
        if isinstance(config.get(key), str):
            try:
                environment.from_string(config[key])
            except Exception as e:  # jinja2's TemplateSyntaxError and the like
                problems.append(f"{topic}: {key} does not compile: {e}")
    return problems


def environment():
    """A template environment as the hub's: jinja2 in an immutable sandbox."""
    from jinja2.sandbox import ImmutableSandboxedEnvironment
    return ImmutableSandboxedEnvironment()


def render(environment, template, payload):
    """The value a template renders for a payload, with value (the payload as
    text) and value_json (the payload read as JSON, when it is JSON)."""
    variables = {"value": payload}
    try:
        variables["value_json"] = json.loads(payload)
    except ValueError:
        pass
    return environment.from_string(template).render(**variables)


def entity_state(component, config, environment, payload):
    """(state, problems) of an entity after payload arrived on its
    state_topic: None for unknown; problems where the hub would log an error
    or a warning and drop the state."""
    value = payload
    if "value_template" in config:
        try:
            value = render(environment, config["value_template"], payload)
        except Exception as e:
            return None, [f"template fails: {e}"]
    if value == PAYLOAD_NONE:
        return None, []
    if len(value) > MAX_STATE_LENGTH:
        return None, [f"state {value[:40]!r}... longer than {MAX_STATE_LENGTH}"]
    problems = []
    if component == "sensor":
        device_class = config.get("device_class")
        if device_class == "timestamp":
            try:
                moment = datetime.datetime.fromisoformat(value)
                if moment.tzinfo is None:
                    problems.append(f"timestamp {value!r} without a time zone")
            except ValueError:
                problems.append(f"timestamp {value!r} is not a date and time")
        elif device_class == "enum" and value not in config.get("options", []):
            problems.append(f"{value!r} is not one of the options {config.get('options')}")
    elif component == "binary_sensor":
        on, off = config.get("payload_on", "ON"), config.get("payload_off", "OFF")
        if value not in (on, off):
            problems.append(f"{value!r} is neither {on!r} nor {off!r}")
    elif component == "switch":
        on = config.get("state_on", config.get("payload_on", "ON"))
        off = config.get("state_off", config.get("payload_off", "OFF"))
        if value not in (on, off):
            problems.append(f"{value!r} is neither {on!r} nor {off!r}")
    elif component == "text":
        low, high = config.get("min", 0), config.get("max", MAX_STATE_LENGTH)
        if len(value) < low:
            problems.append(f"{value!r} shorter than min {low}")
        if len(value) > high:
            problems.append(f"{value!r} longer than max {high}")
        if "pattern" in config and not re.compile(config["pattern"]).match(value):
            problems.append(f"{value!r} does not match the pattern {config['pattern']!r}")
    return (None if problems else value), problems


def entity_available(config, status, state_age):
    """Whether the hub shows an entity available: the last payload on its
    availability_topic (status) is payload_available, and with expire_after
    its state_topic had a message fewer than expire_after seconds ago
    (state_age: seconds since the last one, None for none since the hub
    subscribed). A retained state counts as arriving when the hub
    subscribes."""
    if "availability_topic" in config and status != config.get("payload_available", "online"):
        return False
    expire = config.get("expire_after", 0)
    if expire > 0 and "state_topic" in config:
        return state_age is not None and state_age < expire
    return True
