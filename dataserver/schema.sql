-- The store database: items with their prices and offers, tax rates, alternate codes,
-- numeric settings and the items' net contents. Plain SQL that SQLite and PostgreSQL both accept; statements end with a
-- semicolon and hold none inside.

CREATE TABLE Mnlus (
    Codigo BIGINT PRIMARY KEY,
    Descrip VARCHAR(60) NOT NULL,
    Precio DOUBLE PRECISION,
    Precio2 DOUBLE PRECISION,
    Precio3 DOUBLE PRECISION,
    Precio4 DOUBLE PRECISION,
    Precio5 DOUBLE PRECISION,
    Rup_P1 DOUBLE PRECISION,
    Rup_P2 DOUBLE PRECISION,
    Rup_P3 DOUBLE PRECISION,
    Rup_P4 DOUBLE PRECISION,
    Rup_P5 DOUBLE PRECISION,
    Imps_Act INTEGER NOT NULL DEFAULT 0,
    Ban_imps INTEGER NOT NULL DEFAULT 0,
    Tiene_Ofer INTEGER NOT NULL DEFAULT 0,
    Fec_ini_ofer TIMESTAMP,
    Fec_fin_ofer TIMESTAMP,
    Pct_ofer DOUBLE PRECISION NOT NULL DEFAULT 0
);

CREATE TABLE Impuestos (
    Num INTEGER PRIMARY KEY,
    PCT DOUBLE PRECISION
);

CREATE TABLE CodigosAlternos (
    Clave VARCHAR(20) PRIMARY KEY,
    Codigo BIGINT NOT NULL,
    Mult DOUBLE PRECISION NOT NULL DEFAULT 1
);

CREATE TABLE Parametros (
    Tipo INTEGER PRIMARY KEY,
    Valor DOUBLE PRECISION
);

-- The net content of an item, for the price per kilogram, litre, metre or piece a customer
-- compares (from 0.001 to 10^6 of its unit: anything else is a mistake, not a pack).
-- Optional: a store without the table shows no such price. In a store file its key
-- is the row's own number (INTEGER PRIMARY KEY, 64 bits there): a look-up searches one tree.
CREATE TABLE Contenidos (
    Codigo BIGINT PRIMARY KEY,
    Cantidad DOUBLE PRECISION NOT NULL CHECK (Cantidad >= 0.001 AND Cantidad <= 1000000),
    Unidad VARCHAR(3) NOT NULL CHECK (Unidad IN ('kg', 'g', 'l', 'ml', 'm', 'pza'))
);
