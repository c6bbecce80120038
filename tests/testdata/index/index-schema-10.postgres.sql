--
-- PostgreSQL database dump
--


-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

--
-- Name: pg_trgm; Type: EXTENSION; Schema: -; Owner: -
--

CREATE EXTENSION IF NOT EXISTS pg_trgm WITH SCHEMA public;


--
-- Name: EXTENSION pg_trgm; Type: COMMENT; Schema: -; Owner: -
--

COMMENT ON EXTENSION pg_trgm IS 'text similarity measurement and index searching based on trigrams';


--
-- Name: crash_groups_searchable(); Type: FUNCTION; Schema: public; Owner: -
--

CREATE FUNCTION public.crash_groups_searchable() RETURNS trigger
    LANGUAGE plpgsql
    AS $$
BEGIN
  INSERT INTO group_search (group_id, terms)
  VALUES (NEW.id, translate(NEW.signature, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'))
  ON CONFLICT (group_id) DO UPDATE SET terms = EXCLUDED.terms;
  RETURN NULL;
END
$$;


--
-- Name: crash_groups_unsearchable(); Type: FUNCTION; Schema: public; Owner: -
--

CREATE FUNCTION public.crash_groups_unsearchable() RETURNS trigger
    LANGUAGE plpgsql
    AS $$
BEGIN
  DELETE FROM group_search WHERE group_id = OLD.id;
  RETURN NULL;
END
$$;


--
-- Name: crashes_keep_group_counts(); Type: FUNCTION; Schema: public; Owner: -
--

CREATE FUNCTION public.crashes_keep_group_counts() RETURNS trigger
    LANGUAGE plpgsql
    AS $$
BEGIN
  IF TG_OP = 'UPDATE' AND NEW.group_id IS NOT DISTINCT FROM OLD.group_id THEN
    RETURN NULL;
  END IF;
  IF TG_OP IN ('UPDATE', 'DELETE') AND OLD.group_id IS NOT NULL THEN
    UPDATE group_days SET crashes = crashes - 1
     WHERE group_id = OLD.group_id AND day = OLD.first_received_ms / 86400000;
    UPDATE group_os_versions SET crashes = crashes - 1
     WHERE group_id = OLD.group_id AND os_version = OLD.os_version;
  END IF;
  IF TG_OP IN ('UPDATE', 'INSERT') AND NEW.group_id IS NOT NULL THEN
    INSERT INTO group_days (group_id, day, crashes) VALUES (NEW.group_id, NEW.first_received_ms / 86400000, 1)
    ON CONFLICT (group_id, day) DO UPDATE SET crashes = group_days.crashes + 1;
    INSERT INTO group_os_versions (group_id, os_version, crashes) VALUES (NEW.group_id, NEW.os_version, 1)
    ON CONFLICT (group_id, os_version) DO UPDATE SET crashes = group_os_versions.crashes + 1;
  END IF;
  RETURN NULL;
END
$$;


SET default_tablespace = '';

SET default_table_access_method = heap;

--
-- Name: crash_groups; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.crash_groups (
    id bigint NOT NULL,
    product text NOT NULL,
    signature text NOT NULL,
    crashes bigint DEFAULT 0 NOT NULL,
    arrivals bigint DEFAULT 0 NOT NULL,
    first_version text DEFAULT ''::text NOT NULL,
    first_seen_ms bigint DEFAULT 0 NOT NULL,
    last_version text DEFAULT ''::text NOT NULL,
    last_seen_ms bigint DEFAULT 0 NOT NULL,
    version_count bigint DEFAULT 0 NOT NULL,
    fixed_in text DEFAULT ''::text NOT NULL,
    regressed_in text DEFAULT ''::text NOT NULL,
    newest_sha256 text DEFAULT ''::text NOT NULL,
    ignored bigint DEFAULT 0 NOT NULL,
    merged_into bigint DEFAULT 0 NOT NULL,
    emptied_into bigint DEFAULT 0 NOT NULL
);


--
-- Name: crash_groups_id_seq; Type: SEQUENCE; Schema: public; Owner: -
--

CREATE SEQUENCE public.crash_groups_id_seq
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;


--
-- Name: crash_groups_id_seq; Type: SEQUENCE OWNED BY; Schema: public; Owner: -
--

ALTER SEQUENCE public.crash_groups_id_seq OWNED BY public.crash_groups.id;


--
-- Name: crashes; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.crashes (
    sha256 text NOT NULL,
    product text NOT NULL,
    platform text NOT NULL,
    version text NOT NULL,
    os_version text NOT NULL,
    dump_name text NOT NULL,
    dump_size bigint NOT NULL,
    has_exception bigint NOT NULL,
    exception_code bigint NOT NULL,
    exception_address bigint NOT NULL,
    module_name text NOT NULL,
    module_version text NOT NULL,
    first_received_ms bigint NOT NULL,
    last_received_ms bigint NOT NULL,
    arrivals bigint NOT NULL,
    processing_state text DEFAULT 'pending'::text NOT NULL,
    processing_attempts bigint DEFAULT 0 NOT NULL,
    processing_lease_ms bigint DEFAULT 0 NOT NULL,
    processing_reason text DEFAULT ''::text NOT NULL,
    processed text DEFAULT ''::text NOT NULL,
    filed_module text DEFAULT ''::text NOT NULL,
    signature text DEFAULT ''::text NOT NULL,
    group_id bigint,
    purged bigint DEFAULT 0 NOT NULL,
    signature_rule bigint DEFAULT 1 NOT NULL
);


--
-- Name: group_days; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.group_days (
    group_id bigint NOT NULL,
    day bigint NOT NULL,
    crashes bigint DEFAULT 0 NOT NULL
);


--
-- Name: group_events; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.group_events (
    id bigint NOT NULL,
    group_id bigint NOT NULL,
    kind text NOT NULL,
    product text NOT NULL,
    signature text NOT NULL,
    version text NOT NULL,
    created_ms bigint NOT NULL,
    attempts bigint DEFAULT 0 NOT NULL,
    next_attempt_ms bigint DEFAULT 0 NOT NULL,
    state text DEFAULT 'queued'::text NOT NULL
);


--
-- Name: group_events_id_seq; Type: SEQUENCE; Schema: public; Owner: -
--

CREATE SEQUENCE public.group_events_id_seq
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;


--
-- Name: group_events_id_seq; Type: SEQUENCE OWNED BY; Schema: public; Owner: -
--

ALTER SEQUENCE public.group_events_id_seq OWNED BY public.group_events.id;


--
-- Name: group_history; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.group_history (
    id bigint NOT NULL,
    group_id bigint NOT NULL,
    user_name text NOT NULL,
    action text NOT NULL,
    version text DEFAULT ''::text NOT NULL,
    into_id bigint DEFAULT 0 NOT NULL,
    time_ms bigint NOT NULL
);


--
-- Name: group_history_id_seq; Type: SEQUENCE; Schema: public; Owner: -
--

CREATE SEQUENCE public.group_history_id_seq
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;


--
-- Name: group_history_id_seq; Type: SEQUENCE OWNED BY; Schema: public; Owner: -
--

ALTER SEQUENCE public.group_history_id_seq OWNED BY public.group_history.id;


--
-- Name: group_os_versions; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.group_os_versions (
    group_id bigint NOT NULL,
    os_version text NOT NULL,
    crashes bigint DEFAULT 0 NOT NULL
);


--
-- Name: group_search; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.group_search (
    group_id bigint NOT NULL,
    terms text NOT NULL
);


--
-- Name: group_versions; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.group_versions (
    group_id bigint NOT NULL,
    version text NOT NULL,
    crashes bigint DEFAULT 0 NOT NULL,
    arrivals bigint DEFAULT 0 NOT NULL
);


--
-- Name: missing_symbols; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.missing_symbols (
    symbol_key text NOT NULL,
    sha256 text NOT NULL
);


--
-- Name: refusals; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.refusals (
    day text NOT NULL,
    product text NOT NULL,
    reason text NOT NULL,
    count bigint NOT NULL
);


--
-- Name: schema_version; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.schema_version (
    version bigint NOT NULL
);


--
-- Name: sessions; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.sessions (
    id_hash text NOT NULL,
    user_name text NOT NULL,
    created_ms bigint NOT NULL,
    idle_until_ms bigint NOT NULL,
    expires_ms bigint NOT NULL
);


--
-- Name: sign_in_failures; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.sign_in_failures (
    subject text NOT NULL,
    at_ms bigint NOT NULL
);


--
-- Name: symbol_fetches; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.symbol_fetches (
    symbol_key text NOT NULL,
    state text NOT NULL,
    until_ms bigint NOT NULL
);


--
-- Name: unusable_symbols; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.unusable_symbols (
    symbol_key text NOT NULL,
    reason text NOT NULL,
    marked_ms bigint NOT NULL
);


--
-- Name: users; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.users (
    name text NOT NULL,
    role text NOT NULL,
    password_hash text NOT NULL,
    created_ms bigint NOT NULL
);


--
-- Name: crash_groups id; Type: DEFAULT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.crash_groups ALTER COLUMN id SET DEFAULT nextval('public.crash_groups_id_seq'::regclass);


--
-- Name: group_events id; Type: DEFAULT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.group_events ALTER COLUMN id SET DEFAULT nextval('public.group_events_id_seq'::regclass);


--
-- Name: group_history id; Type: DEFAULT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.group_history ALTER COLUMN id SET DEFAULT nextval('public.group_history_id_seq'::regclass);


--
-- Data for Name: crash_groups; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.crash_groups VALUES (1, 'Flanger', 'flanger.dll!ÜNÏCODE_Voice::render', 1, 1, '2.0.0', 1765300000000, '2.0.0', 1765300000000, 1, '', '', '3333333333333333333333333333333333333333333333333333333333333333', 0, 0, 0);
INSERT INTO public.crash_groups VALUES (2, 'Reverb', 'reverb.dll!Reverb::process', 2, 5, '1.0.0', 1765000000000, '1.1.0', 1765200000000, 2, '', '', '2222222222222222222222222222222222222222222222222222222222222222', 0, 0, 0);


--
-- Data for Name: crashes; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.crashes VALUES ('3333333333333333333333333333333333333333333333333333333333333333', 'Flanger', 'win', '2.0.0', 'Windows 10.0.19045', 'Host.exe.3.dmp', 3000, 0, 0, 0, 'flanger.dll', '', 1765300000000, 1765300000000, 1, 'pending', 0, 0, '', '', '', 'flanger.dll!ÜNÏCODE_Voice::render', 1, 0, 1);
INSERT INTO public.crashes VALUES ('1111111111111111111111111111111111111111111111111111111111111111', 'Reverb', 'win', '1.0.0', 'Windows 10.0.19045', 'Host.exe.1.dmp', 1000, 0, 0, 0, 'reverb.dll', '', 1765000000000, 1765000000000, 2, 'pending', 0, 0, '', '', '', 'reverb.dll!Reverb::process', 2, 0, 1);
INSERT INTO public.crashes VALUES ('2222222222222222222222222222222222222222222222222222222222222222', 'Reverb', 'win', '1.1.0', 'Windows 10.0.22631', 'Host.exe.2.dmp', 2000, 0, 0, 0, 'reverb.dll', '', 1765100000000, 1765200000000, 3, 'pending', 0, 0, '', '', '', 'reverb.dll!Reverb::process', 2, 0, 1);


--
-- Data for Name: group_days; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.group_days VALUES (1, 20431, 1);
INSERT INTO public.group_days VALUES (2, 20428, 1);
INSERT INTO public.group_days VALUES (2, 20429, 1);


--
-- Data for Name: group_events; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Data for Name: group_history; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Data for Name: group_os_versions; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.group_os_versions VALUES (1, 'Windows 10.0.19045', 1);
INSERT INTO public.group_os_versions VALUES (2, 'Windows 10.0.19045', 1);
INSERT INTO public.group_os_versions VALUES (2, 'Windows 10.0.22631', 1);


--
-- Data for Name: group_search; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.group_search VALUES (1, 'flanger.dll!ÜnÏcode_voice::render');
INSERT INTO public.group_search VALUES (2, 'reverb.dll!reverb::process');


--
-- Data for Name: group_versions; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.group_versions VALUES (1, '2.0.0', 1, 1);
INSERT INTO public.group_versions VALUES (2, '1.0.0', 1, 2);
INSERT INTO public.group_versions VALUES (2, '1.1.0', 1, 3);


--
-- Data for Name: missing_symbols; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Data for Name: refusals; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Data for Name: schema_version; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.schema_version VALUES (1);
INSERT INTO public.schema_version VALUES (2);
INSERT INTO public.schema_version VALUES (3);
INSERT INTO public.schema_version VALUES (4);
INSERT INTO public.schema_version VALUES (5);
INSERT INTO public.schema_version VALUES (6);
INSERT INTO public.schema_version VALUES (7);
INSERT INTO public.schema_version VALUES (8);
INSERT INTO public.schema_version VALUES (9);
INSERT INTO public.schema_version VALUES (10);


--
-- Data for Name: sessions; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Data for Name: sign_in_failures; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Data for Name: symbol_fetches; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Data for Name: unusable_symbols; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Data for Name: users; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Name: crash_groups_id_seq; Type: SEQUENCE SET; Schema: public; Owner: -
--

SELECT pg_catalog.setval('public.crash_groups_id_seq', 2, true);


--
-- Name: group_events_id_seq; Type: SEQUENCE SET; Schema: public; Owner: -
--

SELECT pg_catalog.setval('public.group_events_id_seq', 1, false);


--
-- Name: group_history_id_seq; Type: SEQUENCE SET; Schema: public; Owner: -
--

SELECT pg_catalog.setval('public.group_history_id_seq', 1, false);


--
-- Name: crash_groups crash_groups_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.crash_groups
    ADD CONSTRAINT crash_groups_pkey PRIMARY KEY (id);


--
-- Name: crash_groups crash_groups_product_signature_key; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.crash_groups
    ADD CONSTRAINT crash_groups_product_signature_key UNIQUE (product, signature);


--
-- Name: crashes crashes_sha256_key; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.crashes
    ADD CONSTRAINT crashes_sha256_key UNIQUE (sha256);


--
-- Name: group_days group_days_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.group_days
    ADD CONSTRAINT group_days_pkey PRIMARY KEY (group_id, day);


--
-- Name: group_events group_events_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.group_events
    ADD CONSTRAINT group_events_pkey PRIMARY KEY (id);


--
-- Name: group_history group_history_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.group_history
    ADD CONSTRAINT group_history_pkey PRIMARY KEY (id);


--
-- Name: group_os_versions group_os_versions_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.group_os_versions
    ADD CONSTRAINT group_os_versions_pkey PRIMARY KEY (group_id, os_version);


--
-- Name: group_search group_search_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.group_search
    ADD CONSTRAINT group_search_pkey PRIMARY KEY (group_id);


--
-- Name: group_versions group_versions_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.group_versions
    ADD CONSTRAINT group_versions_pkey PRIMARY KEY (group_id, version);


--
-- Name: missing_symbols missing_symbols_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.missing_symbols
    ADD CONSTRAINT missing_symbols_pkey PRIMARY KEY (symbol_key, sha256);


--
-- Name: refusals refusals_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.refusals
    ADD CONSTRAINT refusals_pkey PRIMARY KEY (day, product, reason);


--
-- Name: sessions sessions_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.sessions
    ADD CONSTRAINT sessions_pkey PRIMARY KEY (id_hash);


--
-- Name: symbol_fetches symbol_fetches_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.symbol_fetches
    ADD CONSTRAINT symbol_fetches_pkey PRIMARY KEY (symbol_key);


--
-- Name: unusable_symbols unusable_symbols_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.unusable_symbols
    ADD CONSTRAINT unusable_symbols_pkey PRIMARY KEY (symbol_key);


--
-- Name: users users_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.users
    ADD CONSTRAINT users_pkey PRIMARY KEY (name);


--
-- Name: crash_groups_by_first_version; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crash_groups_by_first_version ON public.crash_groups USING btree (first_version, last_seen_ms) WHERE (crashes > 0);


--
-- Name: crash_groups_by_last_seen; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crash_groups_by_last_seen ON public.crash_groups USING btree (last_seen_ms, id) WHERE (crashes > 0);


--
-- Name: crash_groups_by_product; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crash_groups_by_product ON public.crash_groups USING btree (product, last_seen_ms, id) WHERE (crashes > 0);


--
-- Name: crash_groups_merged; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crash_groups_merged ON public.crash_groups USING btree (merged_into) WHERE (merged_into <> 0);


--
-- Name: crashes_by_age; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crashes_by_age ON public.crashes USING btree (purged, first_received_ms);


--
-- Name: crashes_by_group; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crashes_by_group ON public.crashes USING btree (product, version, module_name, last_received_ms);


--
-- Name: crashes_by_group_first; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crashes_by_group_first ON public.crashes USING btree (group_id, first_received_ms);


--
-- Name: crashes_by_group_id; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crashes_by_group_id ON public.crashes USING btree (group_id, last_received_ms);


--
-- Name: crashes_by_processing; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crashes_by_processing ON public.crashes USING btree (processing_state, processing_lease_ms);


--
-- Name: crashes_to_sign_again; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crashes_to_sign_again ON public.crashes USING btree (sha256) WHERE (signature_rule = 0);


--
-- Name: crashes_waiting; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX crashes_waiting ON public.crashes USING btree (processing_state, last_received_ms) WHERE (processing_state = ANY (ARRAY['pending'::text, 'running'::text]));


--
-- Name: group_days_by_day; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX group_days_by_day ON public.group_days USING btree (day, group_id);


--
-- Name: group_events_by_state; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX group_events_by_state ON public.group_events USING btree (state, id);


--
-- Name: group_history_by_group; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX group_history_by_group ON public.group_history USING btree (group_id, id);


--
-- Name: group_search_terms; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX group_search_terms ON public.group_search USING gin (terms public.gin_trgm_ops);


--
-- Name: group_versions_by_version; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX group_versions_by_version ON public.group_versions USING btree (version, group_id);


--
-- Name: missing_symbols_by_crash; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX missing_symbols_by_crash ON public.missing_symbols USING btree (sha256);


--
-- Name: sessions_by_user; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX sessions_by_user ON public.sessions USING btree (user_name);


--
-- Name: sign_in_failures_by_age; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX sign_in_failures_by_age ON public.sign_in_failures USING btree (at_ms);


--
-- Name: sign_in_failures_by_subject; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX sign_in_failures_by_subject ON public.sign_in_failures USING btree (subject, at_ms);


--
-- Name: crash_groups crash_groups_searchable; Type: TRIGGER; Schema: public; Owner: -
--

CREATE TRIGGER crash_groups_searchable AFTER INSERT ON public.crash_groups FOR EACH ROW EXECUTE FUNCTION public.crash_groups_searchable();


--
-- Name: crash_groups crash_groups_unsearchable; Type: TRIGGER; Schema: public; Owner: -
--

CREATE TRIGGER crash_groups_unsearchable AFTER DELETE ON public.crash_groups FOR EACH ROW EXECUTE FUNCTION public.crash_groups_unsearchable();


--
-- Name: crashes crashes_group_counts; Type: TRIGGER; Schema: public; Owner: -
--

CREATE TRIGGER crashes_group_counts AFTER INSERT OR DELETE OR UPDATE OF group_id ON public.crashes FOR EACH ROW EXECUTE FUNCTION public.crashes_keep_group_counts();


--
-- PostgreSQL database dump complete
--


